# Dependencies of the Windows cross build, taken from Debian's packages without the host's
# headers on the include path.

# nlohmann/json is header-only: a folder that holds just its headers.
set(win_include ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${win_include})
if(NOT EXISTS ${win_include}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${win_include}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${win_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# GoogleTest from Debian's source package, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
