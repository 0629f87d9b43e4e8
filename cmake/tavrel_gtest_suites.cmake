# tavrel_gtest_suites(<target> <prefix>)
#
# Registers each GoogleTest suite of <target> as one CTest test named
# "<prefix>.<Suite>", running the executable with --gtest_filter=<Suite>.*.
# The suites are listed when ctest starts (the executable's --gtest_list_tests),
# so adding a test never means editing a list, and a build tree whose test
# executable is missing shows that as a failing test instead of silently
# running nothing.
#
# A suite is the unit rather than a single test: one process per test case
# would spend more on start-up (gRPC, the sanitizer runtime) than most cases
# take, while suites are small enough that `ctest -j` keeps every core busy.
#
# Labels: every suite carries <prefix>; a suite whose name ends in "Slow"
# (e.g. HugeMessageSlow) is also labelled "slow", which CI leaves out.
function(tavrel_gtest_suites target prefix)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(tavrel_test_exe [==[$<TARGET_FILE:${target}>]==])
set(tavrel_test_prefix [==[${prefix}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/tavrel_gtest_suites_ctest.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
