# Test code in the release build: tests and their support at -O0, compiled
# by clang.
#
# The release build runs every test against the product libraries compiled
# as shipped (g++, -O2). The tests' own code -- GoogleTest's assertion
# templates, fixtures, the coroutines and gRPC plumbing a test drives --
# gains nothing from optimisation, yet code generation at -O2 is about half
# of what a test batch costs to compile. At -O0 the release test sources
# cost about half as much; the ASan/UBSan build compiles everything at -O0
# already, so no test depends on the speed of its own code.
#
# And clang 16 compiles this -O0 code in 0.6-0.74 of g++'s CPU time, g++'s
# precompiled headers included (about 270 of 1930 CPU-seconds of CI's
# release build, docs/build.md): with TAVREL_TEST_CLANG the targets given to
# tavrel_test_code are compiled by clang++-16 through
# scripts/clang-test-launcher.sh, which swaps the compiler of each compile
# command (CMake has one C++ compiler per tree) in front of the tree's own
# launcher, so ccache, when used, hashes and runs clang. These targets get no
# precompiled header (tavrel_pch.cmake): a GCC image means nothing to clang,
# and a clang image names the tree it was built in, which would keep the
# compiler cache from every other checkout.
#
# Inline functions and templates that a test instantiates too are emitted by
# the test objects (clang, -O0) and by the libraries (g++, -O2); the linker
# keeps one copy, which may be either compiler's. Both follow the same C++
# ABI and see the same headers with the same layouts. A coroutine's
# compiler-private parts never cross: GCC keeps a coroutine's .actor/.destroy
# as local symbols inside the COMDAT group of its ramp (and a copy beside
# any function it inlined the ramp into), clang its .resume/.destroy/
# .cleanup as local symbols of the object, so a ramp always runs with its own
# compiler's resume and destroy, and the two meet only through the frame
# header both share (resume and destroy pointers, then the promise). Code
# inlined into the libraries' own functions (most of it at -O2) stays g++'s,
# optimised.
set(TAVREL_TEST_OPTIMIZE "-O0" CACHE STRING
    "Optimisation of test sources and test support in a Release build (empty: the build's own)")

find_program(TAVREL_TEST_CLANG_COMPILER clang++-16)
# Only a g++ tree without sanitizers mixes: a clang tree has clang already,
# and a sanitizer or fuzz tree needs one compiler's runtime throughout.
set(tavrel_test_clang_fits OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TAVREL_SANITIZE AND NOT TAVREL_TSAN AND NOT TAVREL_FUZZ)
  set(tavrel_test_clang_fits ON)
endif()
set(tavrel_test_clang_default OFF)
if(tavrel_test_clang_fits AND TAVREL_TEST_CLANG_COMPILER AND CMAKE_BUILD_TYPE STREQUAL "Release")
  set(tavrel_test_clang_default ON)
endif()
option(TAVREL_TEST_CLANG
       "Compile the test code of a g++ tree with clang++-16 (default: on for a g++ Release tree where clang++-16 is found)"
       ${tavrel_test_clang_default})
if(TAVREL_TEST_CLANG)
  if(NOT tavrel_test_clang_fits)
    message(FATAL_ERROR "TAVREL_TEST_CLANG=ON needs a g++ tree without sanitizers or fuzzing")
  endif()
  if(NOT TAVREL_TEST_CLANG_COMPILER)
    message(FATAL_ERROR "TAVREL_TEST_CLANG=ON needs clang++-16 (scripts/deps.txt: clang-16)")
  endif()
  set(tavrel_test_clang_flags ${TAVREL_CLANG_OPTIONS})
  foreach(definition ${TAVREL_CLANG_DEFINITIONS})
    list(APPEND tavrel_test_clang_flags -D${definition})
  endforeach()
  set(TAVREL_TEST_CLANG_LAUNCHER ${PROJECT_SOURCE_DIR}/scripts/clang-test-launcher.sh
      ${CMAKE_CXX_COMPILER} ${TAVREL_TEST_CLANG_COMPILER} ${tavrel_test_clang_flags}
      -- ${CMAKE_CXX_COMPILER_LAUNCHER})
  message(STATUS "Test code compiled by ${TAVREL_TEST_CLANG_COMPILER}")
endif()

# tavrel_test_code(<target>): call it on every test executable and test-
# support library, after tavrel_precompile. Every target on a test
# precompiled-header set (a g++ tree with TAVREL_TEST_CLANG off) must get the
# same flags, or GCC refuses the shared image (-Winvalid-pch).
function(tavrel_test_code target)
  if(TAVREL_TEST_OPTIMIZE)
    separate_arguments(flags UNIX_COMMAND "${TAVREL_TEST_OPTIMIZE}")
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Release>:${flags}>")
  endif()
  if(TAVREL_TEST_CLANG)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${TAVREL_TEST_CLANG_LAUNCHER})
  endif()
endfunction()
