# Script mode, run after a test program is linked: lists the program's tests and
# writes one CTest entry per test suite (`--gtest_filter=Suite.*`).
#
# One process per suite, not per test: a sanitizer build of a test program takes
# about a second of CPU just to start, which with hundreds of tests was most of the
# test run. A failing entry is named after its suite, and --output-on-failure shows
# GoogleTest's own "[  FAILED  ] Suite.Test" lines.
#
# Inputs (-D): TEST_EXECUTABLE, CTEST_FILE, TEST_ENVIRONMENT (a ;-list of NAME=VALUE),
# SECONDS_PER_TEST (the time one test may take on a loaded machine).

foreach(var TEST_EXECUTABLE CTEST_FILE SECONDS_PER_TEST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "GTestSuites.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${listing_errors}")
endif()

# The listing: "Suite." (a typed suite adds "  # TypeParam = ...") then "  Test" lines
# (a parameterized test adds "  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

get_filename_component(program "${TEST_EXECUTABLE}" NAME)
set(content "# Written by GTestSuites.cmake from `${program} --gtest_list_tests`.\n")
foreach(suite IN LISTS suites)
  math(EXPR timeout "60 + ${count_${suite}} * ${SECONDS_PER_TEST}")
  string(APPEND content
    "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${timeout} LABELS [==[${program}]==]")
  if(TEST_ENVIRONMENT)
    string(APPEND content " ENVIRONMENT [==[${TEST_ENVIRONMENT}]==]")
  endif()
  string(APPEND content ")\n")
endforeach()

# Rewrite only on change, so that an unchanged list does not make CTest re-read it.
set(old "")
if(EXISTS "${CTEST_FILE}")
  file(READ "${CTEST_FILE}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${CTEST_FILE}" "${content}")
endif()
