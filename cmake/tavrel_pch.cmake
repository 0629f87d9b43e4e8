# Precompiled headers for the component libraries and their test executables.
#
# Much of the build time goes into parsing the same headers again in every
# translation unit: GoogleTest, asio's coroutine machinery, C++23
# <chrono>/<expected>. A header set is compiled once and the later targets with
# the same set and the same compile flags reuse it.
#
# Loading a precompiled header is not free either: it maps the whole image,
# which can cost more than a light source saves. So the libraries share the
# standard-library set, and only test executables, whose sources all pull in
# GoogleTest (and, for the asynchronous components, asio), get the larger sets.
# The grpc++ headers are left out: the image they add costs more to load than
# the few sources using them save.
#
# A precompiled header is loaded before every source of the target, so a
# source that forgets an include can still compile here. Sources keep
# including what they use; configure with -DTAVREL_PCH=OFF to check that.
#
# GCC ignores a precompiled header whose flags differ from the user's
# (-fPIC libraries against -fPIE executables, different -D sets), silently
# falling back to the text headers; CMake passes -Winvalid-pch with the header,
# so such a mismatch shows as a warning in the build log.

# Header sets; "async" extends "std".
set(TAVREL_PCH_std
    <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstring>
    <expected> <functional> <limits> <map> <memory> <mutex> <optional> <span>
    <string> <string_view> <thread> <type_traits> <utility> <variant> <vector>
    <fmt/format.h>)
set(TAVREL_PCH_async ${TAVREL_PCH_std} <asio.hpp>)
# The same headers for components on grpc++: its NOMINMAX definition makes
# GCC reject an "async" image built without it, so they get an image of their own.
set(TAVREL_PCH_net ${TAVREL_PCH_async})
# Test executables add GoogleTest to their set.
set(TAVREL_PCH_TEST_HEADERS <gtest/gtest.h>)

# tavrel_precompile(<target> <set> <lib|test|testlib>)
#
# Gives <target> the precompiled header set <set> (std, async or net), with
# GoogleTest added for kinds "test" and "testlib" (the test-support
# libraries: position-independent like every library, so they cannot reuse
# the executables' image). The first target of each (set, kind) pair
# builds the header; the later ones reuse it, which GCC accepts only while
# their flags and definitions match the first target's (see above). No-op
# when TAVREL_PCH is OFF.
function(tavrel_precompile target set kind)
  # clang builds go without: its images saved nothing here (an ASan/UBSan
  # tree's env tests took 540 CPU-seconds with them and 510 without), and
  # an image names the tree it was built in, so the compiler cache could
  # not reuse a source built on it in another checkout. The same goes for
  # the test code that clang compiles in a g++ tree, which could not read a
  # GCC image anyway.
  if(NOT TAVREL_PCH OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  # Nor the test code of a g++ tree that clang compiles (tavrel_test_code.cmake).
  if(kind MATCHES "^test" AND TAVREL_TEST_CLANG)
    return()
  endif()
  if(NOT DEFINED TAVREL_PCH_${set})
    message(FATAL_ERROR "tavrel_precompile: unknown header set '${set}' for ${target}")
  endif()
  set(owner_property TAVREL_PCH_OWNER_${set}_${kind})
  get_property(owner GLOBAL PROPERTY ${owner_property})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  set(headers ${TAVREL_PCH_${set}})
  if(kind MATCHES "^test")
    list(APPEND headers ${TAVREL_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  set_property(GLOBAL PROPERTY ${owner_property} ${target})
endfunction()
