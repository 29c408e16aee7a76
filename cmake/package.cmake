# tavermoss_package(<name> [SOURCES ...] [DEPS ...] [TESTS ...] [TEST_DEPS ...])
#
# One static library per package, named tavermoss_<name> (slashes in <name> become
# underscores: base/error -> tavermoss_base_error). Its DEPS are public, so a package's
# users see what its headers need. The include root is src/, so headers are included
# by their path below it ("base/error/error.h"). TESTS form one GoogleTest executable
# per package, registered with CTest.
function(tavermoss_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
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
