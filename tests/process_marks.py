"""Marks shared by the tests that fork a process whose threads are running."""

import os

import pytest

# clang 16's sanitizer allocator holds no lock across fork: a child forked
# while one of the parent's threads (gRPC's, a runtime's) allocates can
# hang in its first malloc, whatever this module does.
forks_a_threaded_parent = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator can leave a child forked from a threaded parent hanging in malloc")
