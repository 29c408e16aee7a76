# Run at CTest time (from the include file tavermoss_discover_tests writes): lists the
# GoogleTest executable's tests and registers one CTest test per test suite, which runs
# that suite's tests in one process (--gtest_filter=Suite.*).
#
# One process per suite instead of one per test: a sanitized test executable spends about
# half a second of processor time starting and exiting (mapping its shadow memory,
# registering its globals, the leak check's scan), more than most of its tests take.
#
# With EACH set, every test is a CTest test of its own (Suite.Test): for suites whose tests
# mostly wait on servers and timers, which then wait side by side instead of in a row.
#
# Expects: EXE (the executable), DIR (working directory), PROPS (the tests' properties as a
# list of name;value pairs), EACH, and the include file's own CTest context.
if(NOT EXISTS "${EXE}")
  add_test("${EXE}_NOT_BUILT" "${EXE}_NOT_BUILT")
  return()
endif()
# The suites are listed once per build of the executable (its time stamp heads the saved
# list), not on every run of CTest.
file(TIMESTAMP "${EXE}" stamp "%Y-%m-%dT%H:%M:%S.%f")
string(APPEND stamp " each=${EACH}")
get_filename_component(exe_name "${EXE}" NAME)
set(saved "${DIR}/${exe_name}_suites.txt")
set(suites "")
if(EXISTS "${saved}")
  file(STRINGS "${saved}" saved_lines)
  list(POP_FRONT saved_lines saved_stamp)
  if(saved_stamp STREQUAL stamp)
    set(suites ${saved_lines})
  endif()
endif()
if(NOT suites)
  execute_process(COMMAND "${EXE}" --gtest_list_tests WORKING_DIRECTORY "${DIR}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  foreach(line IN LISTS lines)
    # A suite line starts in the first column and ends with "." (a typed or parameterised
    # suite adds "  # TypeParam = ..." after it); test lines are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      if(NOT EACH)
        list(APPEND suites "${suite}")
      endif()
    elseif(EACH AND suite AND line MATCHES "^  ([^ #]+)")
      list(APPEND suites "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(JOIN suites "\n" joined)
  file(WRITE "${saved}" "${stamp}\n${joined}\n")
endif()
# A suite's filter takes all its tests; a single test's names only itself.
set(tests_of_suite ".*")
if(EACH)
  set(tests_of_suite "")
endif()
foreach(suite IN LISTS suites)
  add_test("${suite}" "${EXE}" "--gtest_filter=${suite}${tests_of_suite}")
  set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${DIR}" ${PROPS})
endforeach()
