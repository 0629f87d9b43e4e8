"""Steps through the Python environment clients against the native client,
each against a Python-served and a natively served environment of the same
spaces. One run, every case in the same process on loopback.

Clients: `PyEnvClient` / `PyVectorEnvClient` (the module's classes) and the
native `RemoteEnv` loop of the test hooks (`env_client_call`, which also
turns the observations into Python descriptions, as any Python caller must).
Servers: `PyEnvServer` / `PyVectorEnvServer` of a Python environment that
hands out one preallocated observation, and the hooks' native fake
(`serve_fake_env`) with the same spaces.

  1 lane:   float32[8] observation, float32[2] action
  16 lanes: uint8 84x84x3 observations, Discrete(4) actions,
            PyVectorEnvServer(native_values=True)

    TAVREL_LOG=warn PYTHONPATH=python:build/release/python /usr/bin/python3 bench/python_env_client_bench.py

Heap allocations per step are counted when the allocation counter of
`bench/` is preloaded: in the whole process (client, server and their
threads) and on the stepping thread alone (the Python client's own work:
arguments, conversions, results, the wait). With PYTHONMALLOC=malloc the
interpreter's small objects count too:

    LD_PRELOAD=build/release/bench/libbench_alloc_counter.so PYTHONMALLOC=malloc \
      TAVREL_LOG=warn PYTHONPATH=python:build/release/python /usr/bin/python3 bench/python_env_client_bench.py
"""

import ctypes

import importlib
import importlib.util
import sys
import time

import numpy as np


def load():
    module = importlib.import_module("tavrel._tavrel")
    spec = importlib.util.spec_from_file_location("tavrel._testing", module.__file__)
    hooks = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(hooks)
    return module, hooks


class PreallocatedEnv:
    """Hands out the same observation every step: no per-step work."""

    def __init__(self, observation_space, action_space, observation, lanes):
        self.observation_space = observation_space
        self.action_space = action_space
        self.observation = observation
        self.lanes = lanes
        if lanes > 1:
            self.num_envs = lanes
            self.metadata = {"autoreset_mode": "NextStep"}
            self.reward = np.zeros(lanes)
            self.flags = np.zeros(lanes, bool)
        else:
            self.reward, self.flags = 0.0, False

    def reset(self, seed=None, options=None):
        return self.observation, {}

    def step(self, action):
        return self.observation, self.reward, self.flags, self.flags, {}

    def close(self):
        pass


def allocation_counter(name):
    """The preloaded counter's reader, or None when it is not loaded."""
    try:
        reader = getattr(ctypes.CDLL(None), name)
    except AttributeError:
        return None
    reader.restype = ctypes.c_ulonglong
    reader.argtypes = []
    return reader


ALLOCATIONS = allocation_counter("tavrel_bench_allocations")
THREAD_ALLOCATIONS = allocation_counter("tavrel_bench_thread_allocations")


def timed(step, count, warmup):
    for _ in range(warmup):
        step()
    samples = np.empty(count)
    allocated = ALLOCATIONS() if ALLOCATIONS else 0
    allocated_here = THREAD_ALLOCATIONS() if THREAD_ALLOCATIONS else 0
    began = time.perf_counter()
    for i in range(count):
        start = time.perf_counter_ns()
        step()
        samples[i] = time.perf_counter_ns() - start
    seconds = time.perf_counter() - began
    here = (THREAD_ALLOCATIONS() - allocated_here) / count if THREAD_ALLOCATIONS else float("nan")
    per_step = (ALLOCATIONS() - allocated) / count if ALLOCATIONS else float("nan")
    return count / seconds, np.percentile(samples, 50) / 1e3, np.percentile(samples, 99) / 1e3, per_step, here


def main():
    t, hooks = load()
    rows = []
    scenarios = [
        ("1 lane, float32[8]", 1, t.box_space_spec(-1.0, 1.0, [8], "float32"), t.box_space_spec(-1.0, 1.0, [2]),
         np.zeros(8, np.float32), np.zeros(2, np.float32), 3000, 300),
        ("16 lanes, uint8 84x84x3", 16, t.box_space_spec(0, 255, [84, 84, 3], "uint8"), t.discrete_space_spec(4),
         np.zeros((16, 84, 84, 3), np.uint8), np.zeros(16, np.int64), 300, 30),
    ]
    for name, lanes, observation_space, action_space, observation, action, count, warmup in scenarios:
        one_lane = observation[0] if lanes > 1 else observation
        if lanes > 1:
            hook_actions = [("discrete", 0)] * lanes
        else:
            hook_actions = [("box", hooks.Tensor(action.tobytes(), [2], "float32"))]
        env = PreallocatedEnv(observation_space, action_space, observation, lanes)
        server_class = t.PyVectorEnvServer if lanes > 1 else t.PyEnvServer
        python_server = server_class(env, native_values=lanes > 1)
        python_server.start()
        native_address, stop_native = hooks.serve_fake_env(observation_space, action_space, one_lane, lanes=lanes)
        try:
            for served_by, address in [("Python", python_server.address()), ("native", native_address)]:
                client_class = t.PyVectorEnvClient if lanes > 1 else t.PyEnvClient
                client = client_class(address)
                client.reset()
                rows.append((name, "Python client", served_by) + timed(lambda: client.step(action), count, warmup))
                client.close()
                native = hooks.env_client(address)
                hooks.env_client_call(native, "reset")
                rows.append((name, "native client", served_by) +
                            timed(lambda: hooks.env_client_call(native, "step", hook_actions), count, warmup))
                hooks.env_client_call(native, "close")
                del native
        finally:
            python_server.shutdown()
            stop_native()

    print(f"{'case':26} {'client':14} {'server':7} {'steps/s':>9} {'p50 us':>9} {'p99 us':>9} "
          f"{'allocs/step':>12} {'on caller':>10}")
    for name, client, served_by, rate, p50, p99, allocations, here in rows:
        print(f"{name:26} {client:14} {served_by:7} {rate:9.0f} {p50:9.0f} {p99:9.0f} {allocations:12.1f} {here:10.1f}")
    by = {row[:3]: row[3] for row in rows}
    print()
    for name in dict.fromkeys(row[0] for row in rows):
        py_py = by[(name, "Python client", "Python")]
        py_nat = by[(name, "Python client", "native")]
        nat_py = by[(name, "native client", "Python")]
        nat_nat = by[(name, "native client", "native")]
        print(f"{name}: Python-served / native-served steps/s: {py_py / py_nat:.2f} (Python client), "
              f"{nat_py / nat_nat:.2f} (native client)")
        print(f"{name}: Python client / native client steps/s: {py_py / nat_py:.2f} (Python-served), "
              f"{py_nat / nat_nat:.2f} (native-served)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
