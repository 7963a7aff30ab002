# Shared compile settings. Product code is warning-clean and never throws.

add_library(kest_warnings INTERFACE)
target_compile_options(kest_warnings INTERFACE
  -Wall -Wextra -Wformat=2 -Wshadow -Wmissing-declarations -Werror
  $<$<COMPILE_LANGUAGE:C>:-Wmissing-prototypes -Wstrict-prototypes>)

add_library(kest_product INTERFACE)
target_link_libraries(kest_product INTERFACE kest_warnings)
# Unwind tables stay although nothing throws: the lock manager and the thread
# watchdog print back traces, and on ARM backtrace() finds no frames without them.
target_compile_options(kest_product INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti> -funwind-tables)
target_compile_definitions(kest_product INTERFACE _GNU_SOURCE _FILE_OFFSET_BITS=64)

if(KEST_BUILD_FUZZ)
  # Coverage feedback from the libraries the targets drive, not only from
  # the target's own source.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(KEST_SANITIZE)
  list(JOIN KEST_SANITIZE "," _kest_san)
  add_compile_options(-fsanitize=${_kest_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kest_san})
endif()

# kest_product_library(<name> SOURCES ... [DEPS ...])
# One static library per libsrc directory, public headers under include/.
function(kest_product_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    # Headers only so far: dependents still find the include directory.
    add_library(${name} INTERFACE)
    add_library(kest::${name} ALIAS ${name})
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  add_library(kest::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kest>)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE kest_product ${A_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY KEST_INSTALL_LIBS ${name})
  set_property(GLOBAL APPEND PROPERTY KEST_INSTALL_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/include)
endfunction()

# kest_program(<name> SOURCES ... [DEPS ...])
function(kest_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kest_product ${A_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
