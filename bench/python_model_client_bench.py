"""PyModelClient.predict round trips against PyModel.serve on loopback, in
one process, read against the bare grpc++ echo of a message of the predict
request's encoded size and against a direct Python call of the predict_fn.

The model is a trivial predict_fn handing back one preallocated float32[8]
action for a float32[8] observation (a spec-less route, horizon 1), so the
figures show what the client, the model server, the engine and the model
worker add to transport: two codec passes, the blocking-worker hop and the
interpreter lock taken for the call.

Run through its host, which embeds the interpreter and provides the echo:

    TAVREL_LOG=warn taskset -c 2-7 build/release/bench/bench_python_model_client [predicts]

Run alone it prints the two Python rows and leaves the echo out:

    TAVREL_LOG=warn PYTHONPATH=python:build/release/python /usr/bin/python3 bench/python_model_client_bench.py
"""

import socket
import threading
import time

import numpy as np

WARM_UPS = 200


class Figures:
    def __init__(self, per_second, p50_us, p99_us):
        self.per_second, self.p50_us, self.p99_us = per_second, p50_us, p99_us


def timed(call, count):
    for _ in range(WARM_UPS):
        call()
    samples = np.empty(count)
    began = time.perf_counter()
    for i in range(count):
        start = time.perf_counter_ns()
        call()
        samples[i] = time.perf_counter_ns() - start
    seconds = time.perf_counter() - began
    return Figures(count / seconds, np.percentile(samples, 50) / 1e3, np.percentile(samples, 99) / 1e3)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Contract:
    def __init__(self, box):
        self.id, self.num_envs, self.render_mode, self.metadata = "Box8-v0", 1, None, None
        self.observation_space = self.action_space = box


def wait_accepting(port, serving):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and serving.is_alive():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("the model server did not start")


def run(t, predicts):
    box8 = t.box_space_spec(-1.0, 1.0, [8], "float32")
    action = np.full(8, 0.5, np.float32)

    def predict_fn(observation, context):
        return action

    model = t.PyModel(predict_fn)
    port = free_port()
    # The idle timeout ends the serve once the client is gone.
    options = t.ServeOptions(idle_timeout_seconds=0.5)
    serving = threading.Thread(target=model.serve, args=(f"127.0.0.1:{port}", options), daemon=True)
    serving.start()
    wait_accepting(port, serving)

    client = t.PyModelClient(f"127.0.0.1:{port}", Contract(box8))
    client.reset(seed=7)
    observation = np.full(8, 0.25, np.float32)
    remote = timed(lambda: client.predict(observation), predicts)
    client.close()
    del client
    serving.join(30)

    context = {"episode_id": "0" * 36, "episode_seed": 7}
    direct = timed(lambda: predict_fn(observation, context), predicts)
    return remote, direct


def row(case, size, figures, against):
    print(f"| {case} | {size} | {figures.per_second:,.0f} | {figures.p50_us:.1f} µs | {figures.p99_us:.1f} µs "
          f"| {against} |")


def report(predicts, remote, direct, echo=None):
    print("| case | request bytes | per second | p50 | p99 | against |")
    print("|---|---|---|---|---|---|")
    size = "-"
    bare = None
    if echo is not None:
        request_bytes = echo.predict_request_bytes(predicts + WARM_UPS)
        size = str(request_bytes)
        bare = Figures(*echo.run_bare_echo(request_bytes, predicts))
    against = f"{remote.p50_us / bare.p50_us:.2f} x bare p50" if bare else "-"
    row("`PyModelClient.predict` against `PyModel.serve`, float32[8]", size, remote, against)
    if bare:
        row("bare grpc++ echo, same size", size, bare, "1.00 x")
    row("direct Python call of `predict_fn`", "-", direct,
        f"predict is {remote.p50_us / direct.p50_us:.0f} x its p50")


def embedded_main(t, predicts):
    import _bench_echo
    import sys
    remote, direct = run(t, predicts)
    report(predicts, remote, direct, _bench_echo)
    # The host never finalises the interpreter, so nothing else flushes.
    sys.stdout.flush()


if __name__ == "__main__":
    import importlib
    import sys
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    remote, direct = run(importlib.import_module("tavrel._tavrel"), count)
    report(count, remote, direct)
