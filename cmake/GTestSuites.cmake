# Script mode, run after a test program is linked: lists the program's tests and
# writes one CTest entry per test suite (`--gtest_filter=Suite.*`).
#
# One process per suite, not per test: a sanitizer build of a test program takes
# about a second of CPU just to start, which with hundreds of tests was most of the
# test run. A failing entry is named after its suite, and --output-on-failure shows
# GoogleTest's own "[  FAILED  ] Suite.Test" lines.
#
# A suite named in SPLIT_SUITES gets one entry per test instead (`Suite.Test`): for
# suites whose every test runs the built programs for seconds, where the start of one
# more process is small beside what CTest gains by running them side by side.
#
# Every entry takes one slot of the "cpus" resource (RESOURCE_GROUPS cpus:1):
# scripts/test gives CTest as many slots as the machine has cores and runs a few
# entries more than that at once, so an entry that mostly waits out a real-time
# pause of the programs it runs does not hold a core. Entries named in WAITING
# (suites, or Suite.Test entries of a split suite) take no slot: they are the
# ones that spend most of their time waiting. CTest ignores the slots when it is
# given no resource file (`ctest -j2` as usual).
#
# Each entry's COST is its number of tests times COST_PER_TEST (about how many
# seconds one test of the program takes): CTest starts the costliest first when it
# has no times of earlier runs (a fresh clone), so a long entry does not start last
# and leave the other cores idle at the end.
#
# Inputs (-D): TEST_EXECUTABLE, CTEST_FILE, TEST_ENVIRONMENT (a ;-list of NAME=VALUE),
# SECONDS_PER_TEST (the time one test may take on a loaded machine), SPLIT_SUITES
# and WAITING (optional, names separated by commas), COST_PER_TEST (optional, 1).

cmake_minimum_required(VERSION 3.25)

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
    set(tests_${suite} "")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    math(EXPR count_${suite} "${count_${suite}} + 1")
    list(APPEND tests_${suite} "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(split "")
if(DEFINED SPLIT_SUITES)
  string(REPLACE "," ";" split "${SPLIT_SUITES}")
endif()
if(NOT COST_PER_TEST)
  set(COST_PER_TEST 1)
endif()
set(waiting "")
if(DEFINED WAITING)
  string(REPLACE "," ";" waiting "${WAITING}")
endif()

get_filename_component(program "${TEST_EXECUTABLE}" NAME)
set(content "# Written by GTestSuites.cmake from `${program} --gtest_list_tests`.\n")
# One entry: `name` runs the tests `filter` picks; its time limit is that of `count` tests.
function(append_entry name filter count)
  math(EXPR timeout "60 + ${count} * ${SECONDS_PER_TEST}")
  math(EXPR cost "${count} * ${COST_PER_TEST}")
  string(REGEX REPLACE "\\..*" "" suite_of_name "${name}")
  if(name IN_LIST waiting OR suite_of_name IN_LIST waiting)
    set(slots "")
  else()
    set(slots " RESOURCE_GROUPS cpus:1")
  endif()
  string(APPEND content
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout} COST ${cost} LABELS [==[${program}]==]${slots}")
  if(TEST_ENVIRONMENT)
    string(APPEND content " ENVIRONMENT [==[${TEST_ENVIRONMENT}]==]")
  endif()
  string(APPEND content ")\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()
foreach(suite IN LISTS suites)
  if(suite IN_LIST split)
    foreach(test IN LISTS tests_${suite})
      # The suite's time limit, as when its tests ran in one entry.
      append_entry("${suite}.${test}" "${suite}.${test}" "${count_${suite}}")
    endforeach()
  else()
    append_entry("${suite}" "${suite}.*" "${count_${suite}}")
  endif()
endforeach()

# Rewrite only on change, so that an unchanged list does not make CTest re-read it.
set(old "")
if(EXISTS "${CTEST_FILE}")
  file(READ "${CTEST_FILE}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${CTEST_FILE}" "${content}")
endif()
