# tavrel_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_PCH <set>])
#
# One static library per component: every *.cc below src/<name>/ except the
# *_test.cc, *_bench.cc and *_fuzz.cc files and the test support below. All
# *_test.cc files form one GoogleTest executable, tavrel_<name>_tests, whose
# test suites CTest sees one by one (tavrel_gtest_suites below), so `ctest -j`
# spreads them over the cores. Each *_fuzz.cc is a libFuzzer target of its
# own in a fuzz build (tavrel_fuzz.cmake).
#
# Test support (fixtures, fake backends, scripted servers) is compiled once,
# into tavrel_<name>_testing: every other *.cc in a folder named `testing`
# at any depth below src/<name>/, and every *_fixture.cc, *_test_support.cc
# and *_testing.cc. Its headers keep declarations only, so the coroutine and
# gRPC bodies of a fixture are not compiled again by every test source that
# includes it. tavrel_<name>_testing also carries the test support of the
# components in DEPS, so a test executable (or a benchmark) links one target
# and gets every fixture below it; it exists, empty, for every component.
# Sources are globbed so that adding a file never means editing a shared list.
# The library is built on the "std" precompiled header set (tavrel_pch.cmake);
# TEST_PCH names the set its tests are built on, "std" by default. Both are
# unity builds (tavrel_unity below); in a release build the test code is
# compiled at -O0, by clang (tavrel_test_code.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/tavrel_pch.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tavrel_unity.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tavrel_gtest_suites.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tavrel_fuzz.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tavrel_test_code.cmake)

function(tavrel_component name)
  cmake_parse_arguments(ARG "" "TEST_PCH" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_TEST_PCH)
    set(ARG_TEST_PCH std)
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  set(testing_sources "")
  foreach(src ${all_sources})
    # Matched below the component's folder only: the checkout's own path may
    # contain anything.
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    if(rel MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(rel MATCHES "_(bench|fuzz)\\.cc$")
    elseif(rel MATCHES "(^|/)testing/" OR rel MATCHES "_(fixture|test_support|testing)\\.cc$")
      list(APPEND testing_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(lib tavrel_${name})
  if(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
    tavrel_precompile(${lib} std lib)
    tavrel_unity(${lib} lib)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()

  set(lower_testing "")
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep}_testing)
      list(APPEND lower_testing ${dep}_testing)
    endif()
  endforeach()
  if(testing_sources)
    add_library(${lib}_testing STATIC ${testing_sources})
    target_link_libraries(${lib}_testing PUBLIC ${lib} ${lower_testing} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock)
    tavrel_precompile(${lib}_testing ${ARG_TEST_PCH} testlib)
    tavrel_unity(${lib}_testing test)
    tavrel_test_code(${lib}_testing)
  else()
    add_library(${lib}_testing INTERFACE)
    target_link_libraries(${lib}_testing INTERFACE ${lib} ${lower_testing})
  endif()

  if(test_sources)
    add_executable(${lib}_tests ${test_sources})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${lib}_testing ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    tavrel_precompile(${lib}_tests ${ARG_TEST_PCH} test)
    tavrel_unity(${lib}_tests test)
    tavrel_test_code(${lib}_tests)
    tavrel_gtest_suites(${lib}_tests ${name})
  endif()
  tavrel_fuzz_targets_of(${lib})
endfunction()
