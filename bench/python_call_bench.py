"""Cost of one call through the module's entry contract.

A test-hooks no-op bound with one positional and two keyword arguments
(binding through the table-driven binder, no access counter, returns None)
against a Python function of the same signature. One run; both are timed in
the same process, interleaved, best of several repeats.

    PYTHONPATH=python:build/release/python /usr/bin/python3 bench/python_call_bench.py
"""

import importlib
import importlib.util
import sys
import timeit


def load_hooks():
    module = importlib.import_module("tavrel._tavrel")
    spec = importlib.util.spec_from_file_location("tavrel._testing", module.__file__)
    hooks = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(hooks)
    return hooks


def f(a, *, b=None, c=None):
    return None


def best_ns_per_call(statements, namespace, number, repeat):
    """Best time of each statement, the statements interleaved repeat by
    repeat so that a burst of load on a shared machine hits both."""
    timers = [timeit.Timer(statement, globals=namespace) for statement in statements]
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number=number))
    return [seconds / number * 1e9 for seconds in best]


def main():
    hooks = load_hooks()
    namespace = {"noop": hooks.noop, "f": f}
    native, python = best_ns_per_call(["noop(1, b=2, c=3)", "f(1, b=2, c=3)"], namespace,
                                      number=100_000, repeat=21)
    print(f"hooks noop(1, b=2, c=3):        {native:7.1f} ns/call")
    print(f"python def f(1, b=2, c=3):      {python:7.1f} ns/call")
    print(f"ratio native / python:          {native / python:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
