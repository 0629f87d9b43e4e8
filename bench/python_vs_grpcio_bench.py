#!/usr/bin/python3
"""A Python environment served over gRPC and stepped from Python: through
this engine, and through the scripts a user would write without it, pickled
NumPy arrays over one connection: grpcio on both ends (one bidirectional
stream, the sync API), the same with `grpc.aio` (asyncio on both ends), and
a plain TCP socket carrying length-prefixed pickles (the floor anyone can
write with no framework). One run, the peers in turn, the server and the
client of each case in separate processes pinned to separate cores with
`taskset`.

The environment is the same on both sides: one preallocated observation
handed out on every step, no per-step work (`PreallocatedEnv` of
`python_env_client_bench.py`). Cases:

  1xf32           1 lane, float32[8] observation, float32[2] action
                  (`PyEnvServer` / `PyEnvClient`)
  8xf32           8 lanes of the same (`PyVectorEnvServer` /
                  `PyVectorEnvClient`, NumPy values)
  16x84x84x3      16 lanes of uint8 84x84x3, Discrete(4) actions
  1x64MiB         1 lane, one uint8 observation of 64 MiB, Discrete(2)

Peers (`--peers`, default all four, in this order):

  grpcio          serves one method, a bidi stream whose requests are pickled
                  ("step", action) / ("reset", None) tuples and whose replies
                  are the pickled results of the environment's own `step` /
                  `reset`; its client feeds the request iterator from a
                  queue and takes each reply with `next`
  aio             the same method and messages on `grpc.aio`: the server's
                  handler an async generator over the requests, the client
                  one `write` and one `read` of the stream per step, each
                  side on its own event loop
  socket          the same messages over one TCP connection (TCP_NODELAY),
                  each framed by its length as an 8-byte big-endian prefix;
                  a small frame goes out in one `sendall`, and each side
                  reads through a buffered reader
  engine          `PyEnvServer` / `PyVectorEnvServer` and their clients

Then the main job's local run: `PyModel(predict_fn).run_local_for_episodes`
against a served trivial environment (`TrivialEnv` of
`python_local_run_bench.py`: float32[4], Discrete(2), episodes of 200
steps), set against a plain Python loop that steps a `PyEnvClient` /
`PyVectorEnvClient` of the same server and calls the same `predict_fn`;
1 and 8 lanes (`local1`, `local8`), lane-steps per second over whole
episodes, each block timed from nothing to its episodes done (the loop
makes and closes its client inside its time, as the local run connects
and closes inside its call). The two take turns in one client process
against one server, `--local-blocks` blocks each (default 7); the row is
each one's median,
and the ratio is given both as the ratio of the medians and as the median
of each block's ratio of the two.

    TAVREL_LOG=warn PYTHONPATH=python:build/release/python \
      /usr/bin/python3 bench/python_vs_grpcio_bench.py [--server-cpus 2-4] [--client-cpus 5-7]

Options: `--steps N` (1- and 8-lane steps, default 5000), `--image-steps N`
(default 1000), `--big-steps N` (64 MiB steps, default 5), `--rounds N`
(every case again, peers in turn, default 1), `--only CASE...` (names
above, or `local`), `--peers PEER...` (names above). Prints one row per
peer and case (steps/s, p50, p99), then for each round: the engine against
each peer (steps/s and p50), the engine against the better of the two
grpcio peers, and the time of an 8-lane step against a 1-lane step for
every peer (the ratio of the 1-lane to the 8-lane steps/s, and of their
p50s).
"""

import argparse
import json
import os
import pickle
import queue
import socket
import struct
import subprocess
import sys
import time

import numpy as np

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

from python_env_client_bench import PreallocatedEnv, timed  # noqa: E402
from python_local_run_bench import TrivialEnv, make_predict, step_loop  # noqa: E402

METHOD = "/bench.PyEnv/Join"
PEERS = ("grpcio", "aio", "socket", "engine")
FRAME = struct.Struct("!Q")  # the socket peer's length prefix
UNLIMITED = [("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1)]
BIG = 64 << 20

# name: lanes, observation shape and dtype, action (Box float32[2] or
# Discrete(n)), steps option, warm-up steps
CASES = {
    "1xf32": (1, (8,), np.float32, ("box", 2), "steps", 300),
    "8xf32": (8, (8,), np.float32, ("box", 2), "steps", 300),
    "16x84x84x3": (16, (84, 84, 3), np.uint8, ("discrete", 4), "image_steps", 30),
    "1x64MiB": (1, (BIG,), np.uint8, ("discrete", 2), "big_steps", 1),
}
LOCAL_CASES = {"local1": (1, 10), "local8": (8, 40)}  # lanes, episodes timed


def observation_of(case):
    lanes, shape, dtype, _, _, _ = CASES[case]
    full = shape if lanes == 1 else (lanes,) + shape
    observation = np.zeros(full, dtype)
    observation.flat[:: max(1, observation.size // 64)] = 1  # not all zero, as a real one
    return observation


def action_of(case):
    lanes, _, _, (kind, size), _, _ = CASES[case]
    if kind == "box":
        one = np.full(size, 0.5, np.float32)
        return one if lanes == 1 else np.tile(one, (lanes, 1))
    return 1 if lanes == 1 else np.ones(lanes, np.int64)


def spaces_of(t, case):
    _, shape, dtype, (kind, size), _, _ = CASES[case]
    high = 255 if dtype == np.uint8 else 1.0
    observation = t.box_space_spec(0 if dtype == np.uint8 else -1.0, high, list(shape), np.dtype(dtype).name)
    action = t.box_space_spec(-1.0, 1.0, [size]) if kind == "box" else t.discrete_space_spec(size)
    return observation, action


# ---- servers: print the address, serve until standard input closes


def serve_grpcio(case):
    from concurrent import futures

    import grpc

    lanes = CASES[case][0]
    env = PreallocatedEnv(None, None, observation_of(case), lanes)

    def join(requests, context):
        for request in requests:
            kind, payload = pickle.loads(request)
            result = env.step(payload) if kind == "step" else env.reset()
            yield pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL)

    handler = grpc.method_handlers_generic_handler("bench.PyEnv", {"Join": grpc.stream_stream_rpc_method_handler(join)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=UNLIMITED)
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(f"127.0.0.1:{port}", flush=True)
    sys.stdin.read()
    server.stop(grace=None)


def serve_aio(case):
    import asyncio

    import grpc

    lanes = CASES[case][0]
    env = PreallocatedEnv(None, None, observation_of(case), lanes)

    async def join(requests, context):
        async for request in requests:
            kind, payload = pickle.loads(request)
            result = env.step(payload) if kind == "step" else env.reset()
            yield pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL)

    async def serve():
        handler = grpc.method_handlers_generic_handler("bench.PyEnv",
                                                       {"Join": grpc.stream_stream_rpc_method_handler(join)})
        server = grpc.aio.server(options=UNLIMITED)
        server.add_generic_rpc_handlers((handler,))
        port = server.add_insecure_port("127.0.0.1:0")
        await server.start()
        print(f"127.0.0.1:{port}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        await server.stop(None)

    asyncio.run(serve())


def send_framed(connection, payload):
    """One length-prefixed message; a small one in a single send, so that it
    leaves as one segment, a large one without copying it behind its prefix."""
    header = FRAME.pack(len(payload))
    if len(payload) < 1 << 16:
        connection.sendall(header + payload)
    else:
        connection.sendall(header)
        connection.sendall(payload)


def receive_framed(reader):
    """The next length-prefixed message from a buffered reader, or None once
    the peer closed the connection."""
    header = reader.read(FRAME.size)
    if len(header) < FRAME.size:
        return None
    (size,) = FRAME.unpack(header)
    payload = reader.read(size)
    if len(payload) < size:
        return None
    return payload


def serve_socket(case):
    import threading

    lanes = CASES[case][0]
    env = PreallocatedEnv(None, None, observation_of(case), lanes)
    listener = socket.create_server(("127.0.0.1", 0))

    def serve_connection(connection):
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with connection, connection.makefile("rb") as reader:
            while (request := receive_framed(reader)) is not None:
                kind, payload = pickle.loads(request)
                result = env.step(payload) if kind == "step" else env.reset()
                send_framed(connection, pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL))

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:  # the listener closed
                return
            threading.Thread(target=serve_connection, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    sys.stdin.read()
    listener.close()


def serve_engine(case):
    import tavrel._tavrel as t

    if case in LOCAL_CASES:
        lanes = LOCAL_CASES[case][0]
        env = TrivialEnv(t, lanes)
    else:
        lanes = CASES[case][0]
        env = PreallocatedEnv(*spaces_of(t, case), observation_of(case), lanes)
    server = (t.PyVectorEnvServer if lanes > 1 else t.PyEnvServer)(env)
    server.start()
    print(server.address(), flush=True)
    sys.stdin.read()
    server.shutdown()


# ---- clients: print one JSON line of results


def count_of(case, args):
    return getattr(args, CASES[case][4]), CASES[case][5]


def check(case, observation):
    lanes, shape, _, _, _, _ = CASES[case]
    expected = shape if lanes == 1 else (lanes,) + shape
    # The shape attribute of a NumPy array or a Tensor: np.shape would copy a Tensor.
    assert tuple(observation.shape) == expected, (observation.shape, expected)


def client_grpcio(case, address, args):
    import grpc

    channel = grpc.insecure_channel(address, options=UNLIMITED)
    requests = queue.SimpleQueue()
    replies = channel.stream_stream(METHOD)(iter(requests.get, None))
    action = action_of(case)

    def call(kind, payload):
        requests.put(pickle.dumps((kind, payload), protocol=pickle.HIGHEST_PROTOCOL))
        return pickle.loads(next(replies))

    observation, _ = call("reset", None)
    check(case, observation)

    def step():
        observation, _reward, _terminated, _truncated, _info = call("step", action)
        check(case, observation)

    count, warmup = count_of(case, args)
    rate, p50, p99, _, _ = timed(step, count, warmup)
    requests.put(None)
    channel.close()
    return {"rate": rate, "p50": p50, "p99": p99}


async def timed_async(step, count, warmup):
    """`timed` of python_env_client_bench.py for a coroutine step: steps/s,
    p50 and p99 in µs."""
    for _ in range(warmup):
        await step()
    samples = np.empty(count)
    began = time.perf_counter()
    for i in range(count):
        start = time.perf_counter_ns()
        await step()
        samples[i] = time.perf_counter_ns() - start
    seconds = time.perf_counter() - began
    return count / seconds, np.percentile(samples, 50) / 1e3, np.percentile(samples, 99) / 1e3


def client_aio(case, address, args):
    import asyncio

    import grpc

    action = action_of(case)

    async def run():
        async with grpc.aio.insecure_channel(address, options=UNLIMITED) as channel:
            stream = channel.stream_stream(METHOD)()

            async def call(kind, payload):
                await stream.write(pickle.dumps((kind, payload), protocol=pickle.HIGHEST_PROTOCOL))
                return pickle.loads(await stream.read())

            observation, _ = await call("reset", None)
            check(case, observation)

            async def step():
                observation, _reward, _terminated, _truncated, _info = await call("step", action)
                check(case, observation)

            count, warmup = count_of(case, args)
            figures = await timed_async(step, count, warmup)
            await stream.done_writing()
            await stream.code()  # the server's end of the call
            return figures

    rate, p50, p99 = asyncio.run(run())
    return {"rate": rate, "p50": p50, "p99": p99}


def client_socket(case, address, args):
    host, port = address.rsplit(":", 1)
    connection = socket.create_connection((host, int(port)))
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = connection.makefile("rb")
    action = action_of(case)

    def call(kind, payload):
        send_framed(connection, pickle.dumps((kind, payload), protocol=pickle.HIGHEST_PROTOCOL))
        reply = receive_framed(reader)
        if reply is None:
            raise RuntimeError("the socket server closed the connection")
        return pickle.loads(reply)

    observation, _ = call("reset", None)
    check(case, observation)

    def step():
        observation, _reward, _terminated, _truncated, _info = call("step", action)
        check(case, observation)

    count, warmup = count_of(case, args)
    rate, p50, p99, _, _ = timed(step, count, warmup)
    reader.close()
    connection.close()
    return {"rate": rate, "p50": p50, "p99": p99}


def client_engine(case, address, args):
    import tavrel._tavrel as t

    client = (t.PyVectorEnvClient if CASES[case][0] > 1 else t.PyEnvClient)(address)
    observation, _ = client.reset()
    check(case, observation)
    action = action_of(case)

    def step():
        observation, _reward, _terminated, _truncated, _info = client.step(action)
        check(case, observation)

    count, warmup = count_of(case, args)
    rate, p50, p99, _, _ = timed(step, count, warmup)
    client.close()
    return {"rate": rate, "p50": p50, "p99": p99}


def lane_rate(work):
    began = time.perf_counter()
    steps = work()
    return {"rate": steps / (time.perf_counter() - began)}


def client_local(case, address, args):
    """The plain loop and the local run in turn, `--local-blocks` times each,
    in one process against one server: both see the same machine state, so
    their medians can be set against each other (a single short block of
    each moves by more than the difference being measured)."""
    import statistics

    import tavrel._tavrel as t

    lanes, episodes = LOCAL_CASES[case]
    model = t.PyModel(make_predict(lanes))

    # Each block is timed from nothing to its episodes done on both sides:
    # the local run connects, resets and closes inside the call, so the
    # loop's client is made and closed inside its time too.
    def loop(count):
        client = (t.PyVectorEnvClient if lanes > 1 else t.PyEnvClient)(address)
        try:
            return step_loop(client, lanes, count)
        finally:
            client.close()

    def run(count):
        result = model.run_local_for_episodes(address, count)
        return sum(episode["steps"] for episode in result["episodes"])

    def loop_block():
        return lane_rate(lambda: loop(episodes))["rate"]

    def run_block():
        return lane_rate(lambda: run(episodes))["rate"]

    loop(1)  # warm-up of both: connections, first calls, the model's runtime
    run(1)

    rates = {"loop": [], "run_local": []}
    for block in range(args.local_blocks):
        # Who goes first alternates, so neither always runs on a machine
        # the other has just warmed.
        order = (("loop", loop_block), ("run_local", run_block))
        for who, work in order if block % 2 == 0 else order[::-1]:
            rates[who].append(work())
    summary = {who: {"rate": statistics.median(r), "min": min(r), "max": max(r)} for who, r in rates.items()}
    # Each block's two runs are next to each other in time: the median of
    # their ratios leaves out the machine's slower drifts, which the ratio
    # of the two medians keeps.
    summary["run_local"]["paired"] = statistics.median(
        local / loop for local, loop in zip(rates["run_local"], rates["loop"]))
    return summary


CLIENTS = {"grpcio": client_grpcio, "aio": client_aio, "socket": client_socket, "engine": client_engine,
           "local": client_local}
SERVERS = {"grpcio": serve_grpcio, "aio": serve_aio, "socket": serve_socket, "engine": serve_engine}


# ---- the driver


def measure(case, who, args):
    """One server process and one client process, each pinned; the client's results."""
    env = dict(os.environ)
    env.setdefault("TAVREL_LOG", "warn")
    served_by = who if who in SERVERS else "engine"  # the local run's server is the engine's
    own = [sys.executable, os.path.abspath(__file__)]
    server = subprocess.Popen(["taskset", "-c", args.server_cpus] + own + ["--serve", served_by, "--case", case],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    try:
        address = server.stdout.readline().strip()
        if not address:
            raise RuntimeError(f"the {served_by} server of {case!r} did not start")
        forwarded = ["--steps", str(args.steps), "--image-steps", str(args.image_steps),
                     "--big-steps", str(args.big_steps), "--local-blocks", str(args.local_blocks)]
        client = subprocess.run(["taskset", "-c", args.client_cpus] + own +
                                ["--client", who, "--case", case, "--address", address] + forwarded,
                                stdout=subprocess.PIPE, env=env, text=True, check=True, timeout=args.case_timeout)
        return json.loads(client.stdout.strip().splitlines()[-1])
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def print_peer_ratios(by, round_number, case):
    """The engine against each other peer of one case, and against the
    better of the two grpcio peers (the one with more steps/s)."""
    engine = by.get((round_number, case, "engine"))
    if engine is None:
        return
    for peer in PEERS[:-1]:
        other = by.get((round_number, case, peer))
        if other is not None:
            print(f"round {round_number} {case:12} engine : {peer:6} steps/s {engine['rate'] / other['rate']:5.2f}"
                  f"   p50 {engine['p50'] / other['p50']:5.2f}")
    grpcio_peers = [by[(round_number, case, peer)] for peer in ("grpcio", "aio") if (round_number, case, peer) in by]
    if grpcio_peers:
        better = max(grpcio_peers, key=lambda result: result["rate"])
        print(f"round {round_number} {case:12} engine : better of grpcio and aio steps/s "
              f"{engine['rate'] / better['rate']:5.2f}")


def print_lane_ratios(by, round_number):
    """What an 8-lane step of float32[8] costs against a 1-lane one, for each
    peer: small lanes should be nearly free."""
    for peer in PEERS:
        one, eight = by.get((round_number, "1xf32", peer)), by.get((round_number, "8xf32", peer))
        if one is not None and eight is not None:
            print(f"round {round_number} {peer:6} 8xf32 step : 1xf32 step, time {one['rate'] / eight['rate']:5.2f}"
                  f"   p50 {eight['p50'] / one['p50']:5.2f}")


def load_average():
    return os.getloadavg()[0]


def drive(args):
    wanted = args.only or list(CASES) + ["local"]
    rows = []
    print(f"load average {load_average():.2f}; server cores {args.server_cpus}, client cores {args.client_cpus}",
          flush=True)
    for round_number in range(1, args.rounds + 1):
        for case in CASES:
            if case not in wanted:
                continue
            for who in args.peers:
                result = measure(case, who, args)
                rows.append((round_number, case, who, result))
                print(f"  round {round_number} {case:12} {who:9} {result['rate']:10.1f} steps/s "
                      f"p50 {result['p50']:9.0f} us p99 {result['p99']:9.0f} us", flush=True)
        if "local" in wanted:
            for case in LOCAL_CASES:
                both = measure(case, "local", args)
                for who in ("loop", "run_local"):
                    result = both[who]
                    rows.append((round_number, case, who, result))
                    print(f"  round {round_number} {case:12} {who:9} {result['rate']:10.1f} lane-steps/s "
                          f"(median of {args.local_blocks}; {result['min']:.1f} to {result['max']:.1f})", flush=True)
    print(f"load average {load_average():.2f}")
    print()
    print(f"{'round':>5} {'case':12} {'peer':9} {'steps/s':>10} {'p50 us':>10} {'p99 us':>10}")
    for round_number, case, who, result in rows:
        p50 = f"{result['p50']:10.0f}" if "p50" in result else f"{'':10}"
        p99 = f"{result['p99']:10.0f}" if "p99" in result else f"{'':10}"
        print(f"{round_number:>5} {case:12} {who:9} {result['rate']:10.1f} {p50} {p99}")
    print()
    by = {(r, c, w): result for r, c, w, result in rows}
    for round_number in range(1, args.rounds + 1):
        for case in CASES:
            print_peer_ratios(by, round_number, case)
        print_lane_ratios(by, round_number)
        for case in LOCAL_CASES:
            if (round_number, case, "run_local") in by:
                local, loop = by[(round_number, case, "run_local")], by[(round_number, case, "loop")]
                print(f"round {round_number} {case:12} run_local : client loop {local['rate'] / loop['rate']:5.2f}"
                      f"   (median of the blocks' ratios {local['paired']:5.2f})")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--serve", choices=sorted(SERVERS))
    parser.add_argument("--client", choices=sorted(CLIENTS))
    parser.add_argument("--case")
    parser.add_argument("--address")
    parser.add_argument("--steps", type=int, default=5000)
    parser.add_argument("--image-steps", type=int, default=1000)
    parser.add_argument("--big-steps", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--local-blocks", type=int, default=7)
    parser.add_argument("--only", nargs="+", choices=list(CASES) + ["local"])
    parser.add_argument("--peers", nargs="+", choices=PEERS, default=list(PEERS))
    parser.add_argument("--server-cpus", default="2-4")
    parser.add_argument("--client-cpus", default="5-7")
    parser.add_argument("--case-timeout", type=float, default=600)
    args = parser.parse_args()
    if args.serve:
        SERVERS[args.serve](args.case)
    elif args.client:
        print(json.dumps(CLIENTS[args.client](args.case, args.address, args)), flush=True)
    else:
        return drive(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
