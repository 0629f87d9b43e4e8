#!/usr/bin/env bash
# clang-test-launcher.sh <g++> <clang++> [<clang flag>...] -- <command...>
#
# The compiler launcher of the test targets of a g++ release tree
# (cmake/tavrel_test_code.cmake): runs <command> -- the tree's own launcher
# chain (env ... ccache, or scripts/cpu-time-launcher.sh) followed by the
# g++ compile -- with its first <g++> word replaced by <clang++> and the
# clang flags, so the tests and their support are compiled by clang while
# the product libraries stay g++'s. The swap happens before ccache or the
# CPU-time launcher sees the command: ccache hashes the compiler that really
# runs, and the CPU time measured is clang's.
#
# g++ 12 spells C++23 -std=c++23, clang 16 only -std=c++2b: that is the one
# option rewritten. g++-only warning options pass through
# (-Wno-unknown-warning-option is among the clang flags).
set -euo pipefail
gxx=${1:?usage: clang-test-launcher.sh <g++> <clang++> [<clang flag>...] -- <command...>}
clang=${2:?usage: clang-test-launcher.sh <g++> <clang++> [<clang flag>...] -- <command...>}
shift 2
clang_flags=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  clang_flags+=("$1")
  shift
done
[ $# -gt 0 ] || { echo "clang-test-launcher.sh: no -- before the command" >&2; exit 2; }
shift
command=()
swapped=0
for arg in "$@"; do
  if [ $swapped = 0 ]; then
    if [ "$arg" = "$gxx" ]; then
      command+=("$clang" "${clang_flags[@]}")
      swapped=1
      continue
    fi
  else
    case $arg in
      -std=c++23) arg=-std=c++2b ;;
      -std=gnu++23) arg=-std=gnu++2b ;;
    esac
  fi
  command+=("$arg")
done
if [ $swapped = 0 ]; then
  # Compiling such a command with g++ would go unnoticed and mix nothing.
  echo "clang-test-launcher.sh: $gxx is not in the command: $*" >&2
  exit 2
fi
exec "${command[@]}"
