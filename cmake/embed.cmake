# embed_file(<target> <symbol> <file> [BROTLI])
# Turns a file of the tree into a byte array linked into <target>:
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;
# With BROTLI the bytes are packed with the brotli tool first (22-bit window).
function(embed_file target symbol file)
  cmake_parse_arguments(EMB "BROTLI" "" "" ${ARGN})
  set(src ${file})
  if(NOT IS_ABSOLUTE ${src})
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  set(input ${src})
  set(deps ${src})
  if(EMB_BROTLI)
    find_program(BROTLI_TOOL brotli REQUIRED)
    set(packed ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.br)
    add_custom_command(OUTPUT ${packed}
      COMMAND ${BROTLI_TOOL} -f -q 11 -w 22 -o ${packed} ${src}
      DEPENDS ${src} VERBATIM)
    set(input ${packed})
    set(deps ${packed})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
