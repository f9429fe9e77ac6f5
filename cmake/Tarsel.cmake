# tarsel_unity(TARGET): with TARSEL_UNITY_BUILD, the target's sources are compiled
# up to eight to a unit (CMake's unity build): the headers, templates and inline
# functions they share (GoogleTest's assertions, the standard containers, `Value`)
# are parsed and compiled once per unit instead of once per file. scripts/unity-groups
# makes the units at each configure: no two sources of a unit declare one name at
# file level, and a source that defines a macro or is listed in
# cmake/UnityApart.cmake is compiled on its own.
if(TARSEL_UNITY_BUILD)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/scripts/unity-groups" "${CMAKE_SOURCE_DIR}/cmake/UnityApart.cmake")
endif()
function(tarsel_unity name)
  if(NOT TARSEL_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(srcs ${name} SOURCES)
  set(dir "${CMAKE_BINARY_DIR}/unity-groups")
  list(JOIN srcs "\n" listing)
  file(WRITE "${dir}/${name}.sources" "${listing}\n")
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/scripts/unity-groups" --target ${name}
      --root "${CMAKE_SOURCE_DIR}" --sources "${dir}/${name}.sources"
      --apart "${CMAKE_SOURCE_DIR}/cmake/UnityApart.cmake" --out "${dir}/${name}.cmake"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "scripts/unity-groups failed for ${name}")
  endif()
  include("${dir}/${name}.cmake")
endfunction()

# tarsel_library(NAME FOLDER DEPS ...): one static library per source folder.
# Sources are found by glob so that adding a file needs no edit here.
function(tarsel_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/${folder}/*.cpp" "${CMAKE_SOURCE_DIR}/${folder}/*.c")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(stub "${CMAKE_BINARY_DIR}/empty/${name}_empty.cpp")
    file(WRITE "${stub}" "// ${name} has no sources yet\n")
    set(srcs "${stub}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tarsel_unity(${name})
endfunction()

# tarsel_test(NAME FOLDER DEPS ...): one GoogleTest program per tests/ folder,
# every *_test.cpp below it; each test suite becomes its own CTest entry
# (cmake/GTestSuites.cmake), listed from the program each time it is linked.
# PCH_FROM names the target whose precompiled header it reuses (default
# tarsel_test_support): one made with the same code-generation flags.
# SPLIT_SUITES names suites whose tests become an entry each, so that CTest runs
# them side by side (long tests of the built programs).
# WAITING_TESTS names suites or Suite.Test entries that mostly wait out a real-time
# pause of the programs they run: they take no core slot of scripts/test's run
# (cmake/GTestSuites.cmake). COST_PER_TEST (default 1) is about how many seconds one
# test of the program takes: the costliest entries start first on a fresh clone.
# SECONDS_PER_TEST (default 60) is the time one test may take on a loaded machine.
function(tarsel_test name folder)
  cmake_parse_arguments(ARG "" "PCH_FROM;COST_PER_TEST;SECONDS_PER_TEST" "DEPS;SPLIT_SUITES;WAITING_TESTS" ${ARGN})
  if(NOT ARG_COST_PER_TEST)
    set(ARG_COST_PER_TEST 1)
  endif()
  if(NOT ARG_SECONDS_PER_TEST)
    set(ARG_SECONDS_PER_TEST 60)
  endif()
  if(NOT ARG_PCH_FROM)
    set(ARG_PCH_FROM tarsel_test_support)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  tarsel_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarsel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # The same flags as the target whose precompiled header it reuses.
  target_compile_options(${name} PRIVATE ${tarsel_test_debug_flags})
  target_precompile_headers(${name} REUSE_FROM ${ARG_PCH_FROM})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  list(JOIN ARG_SPLIT_SUITES "," split_suites)
  list(JOIN ARG_WAITING_TESTS "," waiting_tests)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>"
      -D "CTEST_FILE=${ctest_file}"
      -D "TEST_ENVIRONMENT=TARSEL_BUILD_DIR=${CMAKE_BINARY_DIR}"
      -D "SECONDS_PER_TEST=${ARG_SECONDS_PER_TEST}"
      -D "SPLIT_SUITES=${split_suites}"
      -D "WAITING=${waiting_tests}"
      -D "COST_PER_TEST=${ARG_COST_PER_TEST}"
      -P "${CMAKE_SOURCE_DIR}/cmake/GTestSuites.cmake"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
