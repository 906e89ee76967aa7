# Unit tests of the Windows build, run under Wine (the cross-compiling emulator) by CTest.
# Files named *_windows_test.cpp are Windows-only; the portable ones below run here as well.
set(portable_tests signin_record_test signin_handoff_test shell_command_line_test)
file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*_windows_test.cpp)
foreach(name ${portable_tests})
  list(APPEND unit_tests ${CMAKE_CURRENT_SOURCE_DIR}/unit/${name}.cpp)
endforeach()
foreach(file ${unit_tests})
  get_filename_component(name ${file} NAME_WE)
  if(name MATCHES "^signin_")
    set(lib shared_signin)
  elseif(name MATCHES "^shell_")
    set(lib velto_shell_core)
  else()
    message(FATAL_ERROR "unit test ${name}: no Windows library for its area")
  endif()
  add_executable(${name} ${file})
  target_link_libraries(${name} PRIVATE ${lib} velto_settings GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_definitions(${name} PRIVATE VELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             VELTO_BINARY_DIR="${PROJECT_BINARY_DIR}"
                             VELTO_SHELL_EXE="$<TARGET_FILE_NAME:velto-mirel-desk>")
  add_dependencies(${name} velto-mirel-desk)
  # One test a file: Wine starts slowly, so no per-case discovery.
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT 600)
endforeach()

# The installer stand-in, and Authenticode fixtures made from it on the build machine.
add_executable(installer_probe support/installer_probe.cpp)
set_target_properties(installer_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(signed_dir ${CMAKE_CURRENT_BINARY_DIR}/signed-installers)
add_custom_command(OUTPUT ${signed_dir}/good.exe
                   COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/make-signed-installers.sh
                           $<TARGET_FILE:installer_probe> ${signed_dir}
                   DEPENDS installer_probe ${CMAKE_CURRENT_SOURCE_DIR}/support/make-signed-installers.sh
                   COMMENT "Signing the test installers")
add_custom_target(signed_installers DEPENDS ${signed_dir}/good.exe)
add_dependencies(shell_platform_windows_test installer_probe signed_installers)
# The window title: Wine takes the interface language from the locale variables it starts with.
foreach(c "fa_IR.UTF-8:persian" "en_US.UTF-8:english" "prs_AF.UTF-8:english")
  string(REPLACE ":" ";" c "${c}")
  list(GET c 0 locale)
  list(GET c 1 title)
  add_test(NAME window_title_${locale} COMMAND shell_platform_windows_test --window-title-is ${title})
  set_tests_properties(window_title_${locale} PROPERTIES LABELS windows ENVIRONMENT "LC_ALL=${locale}")
endforeach()
target_link_libraries(shell_platform_windows_test PRIVATE crypt32)

# The sign-in server calls against the HTTPS test platform, through WinHTTP under Wine, inside
# the test environment (its namespace, hosts file and test CA).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_executable(signin_http_env_test unit/signin_http_env_test.cpp)
target_link_libraries(signin_http_env_test PRIVATE shared_signin velto_settings GTest::gtest_main
                      nlohmann_json::nlohmann_json ws2_32)
add_test(NAME signin_http_env_test
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run.py --exec
                 ${CMAKE_CURRENT_SOURCE_DIR}/support/wine-env-test.sh $<TARGET_FILE:signin_http_env_test>)
set_tests_properties(signin_http_env_test PROPERTIES LABELS windows TIMEOUT 900)
target_link_libraries(shell_resources_windows_test PRIVATE version)

# A FIFO in the stamp's place, made on the Unix side: the one thing other than a plain file that
# the stamp writer can meet under Wine, which has no reparse points.
set(stamp_fifo_dir ${CMAKE_CURRENT_BINARY_DIR}/stamp-fifo)
add_test(NAME stamp_fifo COMMAND sh -c "rm -rf '${stamp_fifo_dir}' && mkdir -p '${stamp_fifo_dir}' && mkfifo '${stamp_fifo_dir}/signed-out-at'")
set_tests_properties(stamp_fifo PROPERTIES LABELS windows FIXTURES_SETUP stamp_fifo)
set_tests_properties(signin_folder_windows_test PROPERTIES FIXTURES_REQUIRED stamp_fifo)
