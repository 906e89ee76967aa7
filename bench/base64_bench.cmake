# The base64 reader of the installer upload, on Google Benchmark.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(base64_bench ${CMAKE_CURRENT_LIST_DIR}/base64_bench.cpp)
  target_link_libraries(base64_bench PRIVATE velto_shell_core benchmark::benchmark)
else()
  message(STATUS "Google Benchmark not found: bench/base64_bench is not built")
endif()
