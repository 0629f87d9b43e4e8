"""The module through a Python process's life: a script that ends while a
daemon thread is inside one of its calls, and a process that forks after it
served and used a client (a fork-started multiprocessing pool, os.fork, an
AsyncVectorEnv-like stand-in whose workers fork by default).

Every case is a small script run as a child process of its own, several
times over: TAVREL_PROCESS_REPEATS times (3 unless set; 20 by hand; once
in the sanitizer run). A run
that crashes shows as a status other than the script's own; one that hangs
meets the subprocess time-out."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

from process_marks import forks_a_threaded_parent, process_repeats

REPEATS = process_repeats(3)
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes")
FORK_TEXT = ("this process was forked after its parent started tavrel's network threads, and gRPC cannot run in a "
             "forked child: create tavrel clients and servers in processes started with the 'spawn' or "
             "'forkserver' start method (multiprocessing.get_context('spawn')), or before the parent first uses the "
             "network")

PRELUDE = """
import gc, os, sys, threading, time
import numpy as np
from tavrel import _tavrel as t

FORK_TEXT = {fork_text!r}

class Env:
    def __init__(self, delay=0.0, length=1000):
        self.observation_space = t.box_space_spec(-1.0, 1.0, [1])
        self.action_space = t.box_space_spec(-1.0, 1.0, [1])
        self.delay = delay
        self.length = length
        self.steps = 0
        self.stepping = threading.Event()
    def reset(self, seed=None, options=None):
        self.steps = 0
        return np.zeros(1, np.float32), {{}}
    def step(self, action):
        self.stepping.set()
        time.sleep(self.delay)
        self.steps += 1
        return np.zeros(1, np.float32), 0.0, self.steps >= self.length, False, {{}}
    def close(self):
        pass

def zero():
    return np.zeros(1, np.float32)

def daemon(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread

# A garbage cycle whose finalizer sleeps, left to the interpreter's last
# collection: that runs while it finalizes, so the daemon threads' retakes
# of the lock meet that phase.
class SlowTeardown:
    def __init__(self, seconds):
        self.seconds = seconds
        self.cycle = self
    def __del__(self):
        time.sleep(self.seconds)

def slow_teardown(seconds):
    gc.disable()
    SlowTeardown(seconds)

def served_in_background(env):
    server = t.PyEnvServer(env, options=t.ServeOptions(drain_timeout_seconds=1.0, close_timeout_seconds=2.0))
    server.start()
    return server
"""


def run_script(body, timeout=60, **env):
    script = PRELUDE.format(fork_text=FORK_TEXT) + textwrap.dedent(body)
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([FAKES] + sys.path))
    environment.update(env)
    return subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True,
                          timeout=timeout)


def assert_exits_with(done, status):
    assert (done.returncode, "terminate called" in done.stderr, "FATAL" in done.stderr) == (status, False, False), \
        done.stderr[-3000:]


# ---- a script that ends while a daemon thread is inside a call

# A server in a process of its own, whose steps take 3 s; prints its address.
SERVER_SCRIPT = PRELUDE.format(fork_text=FORK_TEXT) + """
server = t.PyEnvServer(Env(delay=3.0))
print(server.address(), flush=True)
server.serve()
"""


def step_on_daemon_threads(step_seconds, teardown_seconds):
    """A script that serves an environment whose step takes `step_seconds` on
    a daemon thread, calls step on another and, once the step has begun,
    ends with status 3 behind a teardown of `teardown_seconds`."""
    return f"""
        env = Env(delay={step_seconds})
        server = t.PyEnvServer(env)
        daemon(server.serve)
        client = t.PyEnvClient(server.address())
        client.reset()
        daemon(client.step, zero())
        env.stepping.wait(10)
        slow_teardown({teardown_seconds})
        sys.exit(3)
    """


# Each ends with status 3 while a daemon thread waits in the call named.
EXIT_CASES = {
    # The client's ticks and the server's worker (inside the environment's
    # step on a native thread) both meet the exiting interpreter.
    "step against a server served on a daemon thread": step_on_daemon_threads(step_seconds=0.6, teardown_seconds=0.8),
    "step against a server in another process": """
        import subprocess
        serving = subprocess.Popen([sys.executable, "-c", os.environ["SERVER_SCRIPT"]], stdout=subprocess.PIPE,
                                   text=True)
        try:
            client = t.PyEnvClient(serving.stdout.readline().strip())
            client.reset()
            daemon(client.step, zero())
            time.sleep(0.3)
            slow_teardown(0.8)
        finally:
            serving.kill()
        sys.exit(3)
    """,
    "wait() on a daemon thread": """
        server = served_in_background(Env())
        entered = threading.Event()
        def waiting():
            entered.set()
            server.wait()
        daemon(waiting)
        entered.wait(10)
        time.sleep(0.3)
        slow_teardown(0.8)
        sys.exit(3)
    """,
    "run_local_for_episodes on a daemon thread, its model inside predict": """
        server = served_in_background(Env(length=3))
        predicting = threading.Event()
        def predict(observation, context):
            predicting.set()
            time.sleep(0.6)
            return zero()
        daemon(t.PyModel(predict).run_local_for_episodes, server.address(), 5)
        predicting.wait(10)
        slow_teardown(0.8)
        sys.exit(3)
    """,
    "run_local_for_episodes on a daemon thread, its environment inside step": """
        env = Env(delay=0.6, length=3)
        server = t.PyEnvServer(env)
        daemon(server.serve)
        daemon(t.PyModel(lambda observation, context: zero()).run_local_for_episodes, server.address(), 5)
        env.stepping.wait(10)
        slow_teardown(0.8)
        sys.exit(3)
    """,
    "PyModelClient.predict on a daemon thread, the model served on another": """
        import socket
        class Contract:
            id, num_envs, render_mode, metadata = "env", 1, None, None
            observation_space = t.box_space_spec(-1.0, 1.0, [1])
            action_space = t.box_space_spec(-1.0, 1.0, [1])
        predicting = threading.Event()
        def predict(observation, context):
            predicting.set()
            time.sleep(0.6)
            return zero()
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            address = f"127.0.0.1:{probe.getsockname()[1]}"
        daemon(t.PyModel(predict).serve, address, t.ServeOptions())
        for _ in range(500):
            try:
                client = t.PyModelClient(address, Contract(), connect_timeout_seconds=0.2)
                break
            except (ConnectionError, TimeoutError):
                time.sleep(0.02)
        client.reset()
        daemon(client.predict, zero())
        predicting.wait(10)
        slow_teardown(0.8)
        sys.exit(3)
    """,
    # The interpreter is already finalizing when the step's sleep ends: the
    # serving thread that retakes the lock there is ended by CPython.
    "a serving thread ended inside the environment's step while the interpreter finalizes":
        step_on_daemon_threads(step_seconds=1.5, teardown_seconds=2.0),
}


@pytest.mark.parametrize("body", EXIT_CASES.values(), ids=EXIT_CASES.keys())
def test_a_script_ending_mid_call_exits_with_its_own_status(body):
    for _ in range(REPEATS):
        assert_exits_with(run_script(body, timeout=30, SERVER_SCRIPT=SERVER_SCRIPT), 3)


# ---- forks after the network was used

# A parent that serves and has used a client; its child processes only get
# the fork refusal, at once, and nothing they do reaches the parent.
PARENT_IN_USE = """
env = Env()
server = served_in_background(env)
address = server.address()
client = t.PyEnvClient(address)
client.reset()
client.step(zero())
"""


@forks_a_threaded_parent
@pytest.mark.parametrize("fork_support", [None, "1"], ids=["default", "GRPC_ENABLE_FORK_SUPPORT=1"])
def test_a_fork_started_pool_gets_the_refusal_and_leaves_the_parent_serving(fork_support):
    body = PARENT_IN_USE + textwrap.dedent("""
        import multiprocessing
        def work(index):
            started = time.monotonic()
            try:
                worker = t.PyEnvClient(address, connect_timeout_seconds=3)
                worker.reset()
                worker.step(zero())
                return "stepped", time.monotonic() - started
            except RuntimeError as error:
                return str(error), time.monotonic() - started
        with multiprocessing.get_context("fork").Pool(2) as pool:
            outcomes = pool.map_async(work, range(4)).get(timeout=20)
        assert all(text == FORK_TEXT and elapsed < 3 for text, elapsed in outcomes), outcomes
        for _ in range(20):
            client.step(zero())
        client.close()
        server.shutdown()
        print("parent served on")
    """)
    extra = {"GRPC_ENABLE_FORK_SUPPORT": fork_support} if fork_support else {}
    for _ in range(REPEATS):
        done = run_script(body, **extra)
        assert_exits_with(done, 0)
        assert done.stdout.strip().endswith("parent served on")


@forks_a_threaded_parent
def test_a_forked_child_refuses_every_network_call_at_once_and_drops_what_it_inherited():
    body = PARENT_IN_USE + textwrap.dedent("""
        import multiprocessing
        model_client_cls = t.PyModelClient
        pid = os.fork()
        if pid == 0:
            started = time.monotonic()
            refused = []
            calls = {
                "step": lambda: client.step(zero()),
                "reset": lambda: client.reset(),
                "close": lambda: client.close(),
                "new client": lambda: t.PyEnvClient(address, connect_timeout_seconds=3),
                "new server": lambda: t.PyEnvServer(Env()),
                "server wait": lambda: server.wait(1.0),
                "server shutdown": lambda: server.shutdown(),
                "serve a model": lambda: t.PyModel(len).serve("127.0.0.1:0", t.ServeOptions()),
                "local run": lambda: t.PyModel(len).run_local_for_episodes(address, 1),
            }
            for name, call in calls.items():
                try:
                    call()
                    refused.append(f"{name}: no refusal")
                except RuntimeError as error:
                    refused.append(name if str(error) == FORK_TEXT else f"{name}: {error}")
            # What only reads stays usable.
            assert client.address() == address
            del client, server, calls
            gc.collect()
            elapsed = time.monotonic() - started
            ok = refused == ["step", "reset", "close", "new client", "new server", "server wait", "server shutdown",
                             "serve a model", "local run"] and elapsed < 1.0
            print(refused, elapsed, flush=True)
            # The interpreter's own exit (atexit hooks, finalization, static
            # destructors) touches nothing inherited either.
            sys.exit(0 if ok else 1)
        started = time.monotonic()
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0 and time.monotonic() - started < 5
        for _ in range(20):
            client.step(zero())
        print("parent served on")
    """)
    for _ in range(REPEATS):
        done = run_script(body)
        assert_exits_with(done, 0)
        assert done.stdout.strip().endswith("parent served on"), done.stdout


def test_a_child_forked_before_the_network_was_used_serves_and_connects():
    done = run_script("""
        pid = os.fork()
        if pid == 0:
            server = served_in_background(Env())
            client = t.PyEnvClient(server.address(), connect_timeout_seconds=5)
            client.reset()
            client.step(zero())
            client.close()
            server.shutdown()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
    """)
    assert_exits_with(done, 0)


@forks_a_threaded_parent
def test_vector_env_workers_forked_after_a_client_was_used_never_hang():
    # Each worker's environment tries a client of its own, and falls back to
    # a local one on the refusal; the collector frees, in the worker, a
    # client the parent had dropped into a garbage cycle.
    body = PARENT_IN_USE + textwrap.dedent("""
        from gymnasium.vector import AsyncVectorEnv
        gc.disable()
        cycle = [t.PyEnvClient(address)]
        cycle.append(cycle)
        del cycle
        class ClientEnv(Env):
            def __init__(self):
                super().__init__()
                gc.collect()
                try:
                    t.PyEnvClient(address, connect_timeout_seconds=3)
                except RuntimeError as error:
                    assert str(error) == FORK_TEXT
        vector = AsyncVectorEnv([ClientEnv, ClientEnv])
        vector.reset()
        vector.step([zero(), zero()])
        vector.close(timeout=10)
        gc.enable()
        for _ in range(20):
            client.step(zero())
        server.shutdown()
        print("closed")
    """)
    for _ in range(REPEATS):
        done = run_script(body, timeout=30)
        assert_exits_with(done, 0)
        assert done.stdout.strip() == "closed"
