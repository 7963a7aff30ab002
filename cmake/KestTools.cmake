# Benchmarks and fuzz targets. Each builds only when its option is on, so a
# product-only build (tests, benchmarks and fuzzers off) still configures.
# kest_fuzzer(<name> SOURCES ... DEPS ... CORPUS <dir>)
# Built only with KEST_BUILD_FUZZ (clang). Each target runs for
# KEST_FUZZ_SECONDS as a ctest labelled fuzz, starting from its kept corpus.
function(kest_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT KEST_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE kest_warnings ${A_DEPS})
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${name}> ${A_CORPUS} ${_work} ${KEST_FUZZ_SECONDS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# kest_benchmark(<name> SOURCES ... DEPS ...): Google Benchmark, host only.
function(kest_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KEST_BUILD_BENCH OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kest_warnings ${A_DEPS} benchmark::benchmark)
endfunction()
