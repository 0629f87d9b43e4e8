"""What the tests of process events (fork, exit mid-call, signals) share: the
mark of the cases that fork a threaded parent, and how often a repeated case
runs."""

import os

import pytest

# clang 16's sanitizer allocator holds no lock across fork: a child forked
# while one of the parent's threads (gRPC's, a runtime's) allocates can
# hang in its first malloc, whatever this module does.
forks_a_threaded_parent = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator can leave a child forked from a threaded parent hanging in malloc")


def process_repeats(default):
    """How many rounds a repeated process case runs: `default`, or
    TAVREL_PROCESS_REPEATS where it is set (20 by hand; 1 in the sanitizer
    run, whose rounds look for memory faults rather than for races that
    the release run's rounds already give their chances)."""
    return int(os.environ.get("TAVREL_PROCESS_REPEATS", default))
