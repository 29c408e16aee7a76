# A package or fuzz target whose files are missing stops the configure. While several
# people write one tree, this option skips such a package with a warning instead; it is
# never on by default, so no build can quietly lose a package.
option(TAVERMOSS_SKIP_MISSING "Skip a package or fuzz target whose files do not exist yet (with a warning)" OFF)
# The packages whose tests a build makes; empty means every package's. The ThreadSanitizer
# build names those that run their own threads and locks.
set(TAVERMOSS_TEST_ONLY "" CACHE STRING "Build and register only these packages' tests (empty: all)")

# tavermoss_tests_wanted(<name> <out>): whether package <name>'s tests are built here.
function(tavermoss_tests_wanted name out)
  if(TAVERMOSS_TESTS AND (NOT TAVERMOSS_TEST_ONLY OR name IN_LIST TAVERMOSS_TEST_ONLY))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# GoogleTest's and GoogleMock's headers are the heaviest part of every test file: they are
# precompiled once, by the target tavermoss_test_pch, and every test executable and
# test-support library uses that one precompiled header.
option(TAVERMOSS_PCH "Precompile the test framework's headers once for all tests" ON)
function(tavermoss_use_test_pch target)
  if(NOT TAVERMOSS_PCH)
    return()
  endif()
  if(NOT TARGET tavermoss_test_pch)
    set(source ${PROJECT_BINARY_DIR}/tavermoss_test_pch.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Holds the tests' precompiled header.\n")
    endif()
    add_library(tavermoss_test_pch STATIC ${source})
    target_link_libraries(tavermoss_test_pch PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(tavermoss_test_pch PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h>>" "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h>>")
    target_compile_options(tavermoss_test_pch PRIVATE -pthread)
  endif()
  # A precompiled header is refused where the macros differ, and -pthread defines _REENTRANT:
  # some tests get it from their dependencies, so every user of the header compiles with it.
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM tavermoss_test_pch)
endfunction()

# Unity builds: the files that cmake/unity.cmake groups are compiled as one translation unit
# per group, so the headers they share are parsed, and their templates instantiated, once per
# group instead of once per file. A file that no group names is compiled on its own, so a new
# file never joins a group by itself (anonymous-namespace helpers of the same name would clash).
option(TAVERMOSS_UNITY "Compile the file groups of cmake/unity.cmake as one translation unit each" ON)

# tavermoss_unity(<package> SOURCES|TESTS <file>... [GROUP <file>...]...): the groups of one
# package's library sources or test files, each group started by GROUP (the first one may be).
function(tavermoss_unity package kind)
  set_property(GLOBAL PROPERTY TAVERMOSS_UNITY_${package}_${kind} GROUP ${ARGN})
endfunction()

# tavermoss_apply_unity(<target> <package> SOURCES|TESTS): gives the target's grouped files
# their group; files that the target no longer has are passed over, and a group left with a
# single file is no group at all.
function(tavermoss_apply_unity target package kind)
  get_property(entries GLOBAL PROPERTY TAVERMOSS_UNITY_${package}_${kind})
  if(NOT TAVERMOSS_UNITY OR NOT entries)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(APPEND entries GROUP)
  set(n 0)
  set(members "")
  set(grouped FALSE)
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "GROUP")
      list(LENGTH members count)
      if(count GREATER 1)
        set_source_files_properties(${members} PROPERTIES UNITY_GROUP ${target}_${n})
        set(grouped TRUE)
      endif()
      math(EXPR n "${n} + 1")
      set(members "")
    elseif(entry IN_LIST sources)
      list(APPEND members ${entry})
    endif()
  endforeach()
  if(grouped)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()

# tavermoss_package(<name> [SOURCES ...] [DEPS ...] [TESTS ...] [TEST_DEPS ...])
#
# One static library per package, named tavermoss_<name> (slashes in <name> become
# underscores: base/error -> tavermoss_base_error). Its DEPS are public, so a package's
# users see what its headers need. The include root is src/, so headers are included
# by their path below it ("base/error/error.h"). TESTS form one GoogleTest executable
# per package, registered with CTest.
function(tavermoss_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  foreach(f IN LISTS PKG_SOURCES PKG_TESTS)
    if(NOT IS_ABSOLUTE "${f}" AND NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
      if(NOT TAVERMOSS_SKIP_MISSING)
        message(FATAL_ERROR "${name}: missing ${f} (TAVERMOSS_SKIP_MISSING=ON skips such a package)")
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
    tavermoss_apply_unity(${target} ${name} SOURCES)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()
  tavermoss_tests_wanted(${name} wanted)
  if(wanted AND PKG_TESTS)
    add_executable(${target}_test ${PKG_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    tavermoss_use_test_pch(${target}_test)
    tavermoss_apply_unity(${target}_test ${name} TESTS)
    tavermoss_discover_tests(${target}_test
      PROPERTIES ENVIRONMENT "TAVERMOSS_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

# tavermoss_discover_tests(<target> [gtest_discover_tests options]): registers a GoogleTest
# executable's tests with CTest. Parameterised tests are named by their index, never by
# their parameter values, which can be hundreds of characters long.
function(tavermoss_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_TYPES NO_PRETTY_VALUES ${ARGN})
endfunction()

# tavermoss_testing(<name> [SOURCES ...] DEPS ...): the test-support code of package <name>
# that other packages' tests use, as the library tavermoss_<name>_testing (an interface
# library when it is headers only). Its headers stay beside the package's own; a consumer
# names the library in its TEST_DEPS. It exists only when tests are built.
function(tavermoss_testing name)
  if(NOT TAVERMOSS_TESTS)
    return()
  endif()
  cmake_parse_arguments(TS "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "tavermoss_${name}_testing")
  if(TS_SOURCES)
    add_library(${target} STATIC ${TS_SOURCES})
    target_link_libraries(${target} PUBLIC ${TS_DEPS} GTest::gmock GTest::gtest)
    tavermoss_use_test_pch(${target})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${TS_DEPS} GTest::gmock GTest::gtest)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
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
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
    if(NOT TAVERMOSS_SKIP_MISSING)
      message(FATAL_ERROR "fuzz_${name}: missing fuzz/${name}.cpp (TAVERMOSS_SKIP_MISSING=ON skips it)")
    endif()
    message(WARNING "fuzz_${name}: skipped, fuzz/${name}.cpp does not exist yet")
    return()
  endif()
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${FZ_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY TAVERMOSS_FUZZ_NAMES ${name})
endfunction()

# The declared targets, one name a line, for scripts/fuzz to run: it runs exactly these,
# so a target that was declared but not built is a failure, not a silent gap.
function(tavermoss_write_fuzz_list)
  get_property(names GLOBAL PROPERTY TAVERMOSS_FUZZ_NAMES)
  list(SORT names)
  list(JOIN names "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/targets.txt "${text}\n")
endfunction()
if(TAVERMOSS_FUZZ)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tavermoss_write_fuzz_list)
endif()

# The groups of the unity builds.
include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)
