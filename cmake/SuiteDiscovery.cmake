# Run by ctest (TEST_INCLUDE_FILES) for a GoogleTest program whose tests run
# one process per suite (SLATE_SUITE_PROGRAMS; slate_test in
# cmake/SlateTargets.cmake):
# lists the program's suites, when the program is newer than the last list,
# and adds one ctest test per suite, named "Suite.*" after its filter.
#
# Set by the including file: slate_suite_program (the executable),
# slate_suite_name (the target's name), slate_suite_file (where the list is
# kept), slate_suite_dir (the tests' working folder).

if(NOT EXISTS "${slate_suite_program}")
  # Not built (yet): one test that fails and says so, as GoogleTest's own
  # discovery does.
  add_test("${slate_suite_name}_NOT_BUILT" "${slate_suite_program}")
  return()
endif()

if(NOT EXISTS "${slate_suite_file}" OR "${slate_suite_program}" IS_NEWER_THAN "${slate_suite_file}")
  execute_process(
    COMMAND "${slate_suite_program}" --gtest_list_tests
    WORKING_DIRECTORY "${slate_suite_dir}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${slate_suite_program} --gtest_list_tests failed (${result}):\n${listing}${errors}")
  endif()
  # Suites are the lines that do not start with a space: "Suite." or
  # "Prefix/Suite.  # TypeParam = ...".
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_")
        continue()
      endif()
      set(test "${suite}.*")
      string(APPEND script
        "add_test([==[${test}]==] [==[${slate_suite_program}]==] [==[--gtest_filter=${test}]==])\n"
        "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT 300 WORKING_DIRECTORY [==[${slate_suite_dir}]==])\n")
      list(APPEND names "${test}")
    endif()
  endforeach()
  string(APPEND script "set(${slate_suite_name}_TESTS [==[${names}]==])\n")
  file(WRITE "${slate_suite_file}" "${script}")
endif()
include("${slate_suite_file}")
