#!/usr/bin/python3
"""The Python baseline of a remote environment step: what a user would write
without this project, with Debian's python3-grpcio and pickled NumPy arrays.

The server (a separate process, started by this script) holds the same
environment as the C++ benchmarks' 1-lane case: a float32[8] observation
handed out from a preallocated array, no per-step work. Each step is one
unary call carrying the pickled action and answered with the pickled
(observation, reward, terminated, truncated, info) tuple.

    python3 bench/python_grpc_step.py [--steps N]

prints one line: "steps_per_second p50_us p99_us".
"""

import argparse
import pickle
import subprocess
import sys
import time
from concurrent import futures

import grpc
import numpy as np

METHOD = "/bench.PyEnv/Step"


def serve() -> None:
    observation = (np.arange(8, dtype=np.float32) * np.float32(0.25))

    def step(request: bytes, context) -> bytes:
        action = pickle.loads(request)
        assert action.shape == (8,)
        return pickle.dumps((observation, 1.0, False, False, {}), protocol=pickle.HIGHEST_PROTOCOL)

    handler = grpc.method_handlers_generic_handler(
        "bench.PyEnv", {"Step": grpc.unary_unary_rpc_method_handler(step)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    sys.stdin.read()  # runs until the client closes our input
    server.stop(grace=None)


def run(steps: int) -> None:
    child = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = int(child.stdout.readline())
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    call = channel.unary_unary(METHOD)
    action = np.arange(8, dtype=np.float32)

    def one_step() -> None:
        reply = call(pickle.dumps(action, protocol=pickle.HIGHEST_PROTOCOL))
        observation, _reward, _terminated, _truncated, _info = pickle.loads(reply)
        assert observation.shape == (8,)

    for _ in range(200):
        one_step()
    micros = []
    begin = time.perf_counter()
    for _ in range(steps):
        t0 = time.perf_counter()
        one_step()
        micros.append((time.perf_counter() - t0) * 1e6)
    total = time.perf_counter() - begin
    channel.close()
    child.stdin.close()
    child.wait()
    micros.sort()
    p50 = micros[len(micros) // 2]
    p99 = micros[min(len(micros) - 1, len(micros) * 99 // 100)]
    print(f"{steps / total:.1f} {p50:.1f} {p99:.1f}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--steps", type=int, default=5000)
    args = parser.parse_args()
    if args.serve:
        serve()
    else:
        run(args.steps)


if __name__ == "__main__":
    main()
