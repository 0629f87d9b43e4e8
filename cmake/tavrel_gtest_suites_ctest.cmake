# Read by ctest (through TEST_INCLUDE_FILES) with tavrel_test_exe and
# tavrel_test_prefix set: lists the executable's suites and adds one test each.
# See tavrel_gtest_suites.cmake.
if(NOT EXISTS "${tavrel_test_exe}")
  # ctest leaves out a test whose command does not exist, so the failing
  # entry runs the shell instead.
  add_test("${tavrel_test_prefix}.NOT_BUILT" /bin/sh -c "echo 'not built: ${tavrel_test_exe}'; exit 1")
  return()
endif()
execute_process(COMMAND "${tavrel_test_exe}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error
                RESULT_VARIABLE listing_status)
if(NOT listing_status EQUAL 0)
  # Run the executable itself so the failure and its output show in ctest.
  add_test("${tavrel_test_prefix}.LIST_FAILED" "${tavrel_test_exe}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with '.', optionally
  # followed by a "# TypeParam = ..." comment; test lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(test_name "${tavrel_test_prefix}.${suite}")
    add_test("${test_name}" "${tavrel_test_exe}" "--gtest_filter=${suite}.*" --gtest_brief=1)
    set(labels "${tavrel_test_prefix}")
    if(suite MATCHES "Slow$")
      list(APPEND labels slow)
    endif()
    set_tests_properties("${test_name}" PROPERTIES TIMEOUT 600 LABELS "${labels}")
  endif()
endforeach()
