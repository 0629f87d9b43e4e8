# Test code in the release build: tests and their support at -O0.
#
# The release build runs every test against the product libraries compiled
# as shipped (-O2). The tests' own code -- GoogleTest's assertion templates,
# fixtures, the coroutines and gRPC plumbing a test drives -- gains nothing
# from optimisation, yet code generation at -O2 is about half of what a test
# batch costs to compile. At -O0 the release test sources cost about half as
# much; the ASan/UBSan build compiles everything at -O0 already, so no test
# depends on the speed of its own code.
#
# Inline functions and templates that a test instantiates too are emitted by
# the test objects at -O0 and by the libraries at -O2; the linker keeps one
# copy, which may be either. Code inlined into the libraries' own functions
# (most of it at -O2) stays optimised.
#
# Every target on a test precompiled-header set must get the same flags, or
# GCC refuses the shared image (-Winvalid-pch): call this on each of them.
set(TAVREL_TEST_OPTIMIZE "-O0" CACHE STRING
    "Optimisation of test sources and test support in a Release build (empty: the build's own)")

# tavrel_test_code(<target>)
function(tavrel_test_code target)
  if(TAVREL_TEST_OPTIMIZE)
    separate_arguments(flags UNIX_COMMAND "${TAVREL_TEST_OPTIMIZE}")
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Release>:${flags}>")
  endif()
endfunction()
