# Test helpers. GoogleTest is built from Debian's source package so the same
# tests build for the host and for armhf (run under qemu-arm).
if(NOT TARGET GTest::gtest)
  set(_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "googletest sources missing: run scripts/setup")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${_gtest_src} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
  foreach(_t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
endif()

# kest_unit_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [PROPERTIES ...])
# Labels: unit (in-process, deterministic), sandbox (namespaces, real peers),
# lab (real kernel in a VM). Extra labels (tsan, root) select CI runs.
function(kest_test name)
  cmake_parse_arguments(A "NO_MAIN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # Tests that fork or enter namespaces live in test_*_host.cpp: glibc's fork()
  # child crashes under qemu-arm 7.2 user emulation, so the armhf run skips them.
  if(A_SOURCES MATCHES "_host\\.cpp")
    list(APPEND A_LABELS hostonly)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_definitions(${name} PRIVATE _GNU_SOURCE KEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE kest_warnings ${A_DEPS} GTest::gmock)
  if(CMAKE_CROSSCOMPILING)
    # Under qemu-arm 7.2 the child of fork() in a dynamically linked program
    # crashes; statically linked test programs fork fine.
    target_link_options(${name} PRIVATE -static)
  endif()
  if(NOT A_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # One ctest per test executable: labels are real lists here, and gtest
  # prints the failing cases with outputOnFailure.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()
