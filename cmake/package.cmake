# tavermoss_package(<name> [SOURCES ...] [DEPS ...] [TESTS ...] [TEST_DEPS ...])
#
# One static library per package, named tavermoss_<name> (slashes in <name> become
# underscores: base/error -> tavermoss_base_error). Its DEPS are public, so a package's
# users see what its headers need. The include root is src/, so headers are included
# by their path below it ("base/error/error.h"). TESTS form one GoogleTest executable
# per package, registered with CTest.
function(tavermoss_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  # Several people work in one tree: a package whose files are still being written is
  # skipped with a warning so it does not break everyone's configure. In CI it is an error.
  foreach(f IN LISTS PKG_SOURCES PKG_TESTS)
    if(NOT IS_ABSOLUTE "${f}" AND NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "${name}: missing ${f}")
      endif()
      message(WARNING "${name}: skipped, ${f} does not exist yet")
      return()
    endif()
  endforeach()
  string(REPLACE "/" "_" target "tavermoss_${name}")
  if(PKG_SOURCES)
    add_library(${target} STATIC ${PKG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${PKG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()
  if(TAVERMOSS_TESTS AND PKG_TESTS)
    add_executable(${target}_test ${PKG_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "TAVERMOSS_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

# tavermoss_fuzz(<name> DEPS ...): the libFuzzer target fuzz/<name>.cpp, with its seed
# corpus in fuzz/corpus/<name>/. Declared by the package it exercises; built only in the
# fuzz preset (scripts/fuzz).
if(TAVERMOSS_FUZZ AND NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()
function(tavermoss_fuzz name)
  if(NOT TAVERMOSS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(FZ "" "" "DEPS" ${ARGN})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp AND NOT DEFINED ENV{CI})
    message(WARNING "fuzz_${name}: skipped, fuzz/${name}.cpp does not exist yet")
    return()
  endif()
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${FZ_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets fuzz_${name})
endfunction()
