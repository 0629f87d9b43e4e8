"""Ctrl+C ends every wait of the module within about a tick of 100 ms, and
leaves its object in a known state: the connects of the three client kinds
(to a listener that never answers, and held up by a busy environment),
PyModelClient.predict on a slow model, PyEnvServer.shutdown() behind a slow
environment close, and the sample of a huge Text space.

Each case runs in a child process that says "ready" at a point where the
wait has begun (or is just about to: a signal that comes first is raised
as the wait begins, within the same bound); the test then sends SIGINT and
reads when the child caught KeyboardInterrupt, by the monotonic clock the
two processes share, and what the object did afterwards."""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from process_marks import process_repeats

# SIGINT to KeyboardInterrupt; a tick is 100 ms.
BOUND = 0.5
PATIENCE = 30

PRELUDE = """
import signal, socket, sys, threading, time
sys.path.insert(0, {tests!r})
# Ctrl+C as in a terminal: a suite started in the background of a shell
# without job control hands its children SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
from tavrel import _tavrel as t
from served_model import Contract, free_port

def say(*words):
    print(*words, flush=True)

def interrupted():
    say("interrupted", repr(time.monotonic()))

def done():
    say("done")
    # Whatever still runs on other threads is not this test's business.
    import os; os._exit(0)
"""


@pytest.fixture(autouse=True, params=range(process_repeats(2)), ids=lambda n: f"round{n}")
def repeated(request):
    """Each case runs twice: it races a signal against a tick."""
    return request.param


class Child:
    def __init__(self, body):
        script = PRELUDE.format(tests=os.path.dirname(__file__)) + textwrap.dedent(body)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.process = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self):
        try:
            line = self.lines.get(timeout=PATIENCE)
        except queue.Empty:
            line = None
        if line is None:
            self.process.kill()
            _, err = self.process.communicate()
            pytest.fail(f"the child ended or stalled; stderr:\n{err}")
        return line

    def interrupt_when_ready(self):
        """Sends SIGINT once the child is ready; returns how long the child
        took to catch it and the lines it wrote afterwards."""
        while (line := self.next_line()) != "ready":
            pass
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        after = []
        caught = None
        while (line := self.next_line()) != "done":
            if line.startswith("interrupted "):
                caught = float(line.split()[1])
            else:
                after.append(line)
        _, err = self.process.communicate(timeout=PATIENCE)
        assert caught is not None, (after, err)
        # One exception, KeyboardInterrupt, caught by the child: no other
        # error, no second traceback on top of it.
        assert "Traceback" not in err and "Error" not in err, err
        return caught - sent, after

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


def interrupt(body):
    child = Child(body)
    try:
        return child.interrupt_when_ready()
    finally:
        child.close()


NEVER_ANSWERS = """
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
address = "127.0.0.1:%d" % listener.getsockname()[1]
held = []
def accept():
    while True:
        held.append(listener.accept()[0])
        if len(held) == 1:
            say("ready")
threading.Thread(target=accept, daemon=True).start()
box = t.box_space_spec(-1.0, 1.0, [2])
def connect(**timeouts):
    return {connect}
try:
    connect()
except KeyboardInterrupt:
    interrupted()
# No object was made and the runtime goes on: a connect with a time-out
# still ends at it.
try:
    connect(connect_timeout_seconds=0.3)
except TimeoutError as error:
    say("then", error)
done()
"""


@pytest.mark.parametrize("connect, then", [
    ("t.PyEnvClient(address, **timeouts)", "then remote environment connect timed out after 0.300s"),
    ("t.PyVectorEnvClient(address, **timeouts)", "then remote environment connect timed out after 0.300s"),
    ("t.PyModelClient(address, Contract(box, box), **timeouts)", "then remote model connect timed out after 0.300s"),
])
def test_ctrl_c_ends_a_connect_to_a_listener_that_never_answers(tavrel_module, connect, then):
    took, after = interrupt(NEVER_ANSWERS.format(connect=connect))
    assert took < BOUND
    assert after == [then]


def test_ctrl_c_ends_a_connect_whose_handshake_waits_for_a_busy_environment(tavrel_module):
    took, after = interrupt("""
        class BusyEnv:
            def __init__(self):
                self.observation_space = t.box_space_spec(-1.0, 1.0, [1])
                self.action_space = t.box_space_spec(-1.0, 1.0, [1])
                self.stepping = threading.Event()
                self.release = threading.Event()
            def reset(self, seed=None, options=None):
                return np.zeros(1, np.float32), {}
            def step(self, action):
                self.stepping.set()
                self.release.wait(60)
                return np.zeros(1, np.float32), 0.0, False, False, {}
            def close(self):
                pass

        env = BusyEnv()
        server = t.PyEnvServer(env)
        server.start()
        first = t.PyEnvClient(server.address())
        first.reset()
        stepped = []
        threading.Thread(target=lambda: stepped.append(first.step(np.zeros(1, np.float32))), daemon=True).start()
        env.stepping.wait(60)
        say("ready")
        try:
            t.PyEnvClient(server.address())
        except KeyboardInterrupt:
            interrupted()
        # The server and the first client are none the worse.
        env.release.set()
        deadline = time.monotonic() + 30
        while not stepped and time.monotonic() < deadline:
            time.sleep(0.01)
        say("then", "first stepped" if stepped else "first stuck")
        done()
    """)
    assert took < BOUND
    assert after == ["then first stepped"]


SLOW_MODEL = """
import sys, time
from tavrel import _tavrel as t
calls = []
def predict(*args):
    calls.append(1)
    if len(calls) == 1:
        print("ready", flush=True)
        time.sleep(2)
    return [len(calls) / 4, 0.0]
t.PyModel(predict).serve(sys.argv[1])
"""


def test_ctrl_c_ends_a_predict_on_a_slow_model_and_the_client_goes_on(tavrel_module):
    # The model is served by a process of its own (writing "ready" to the
    # same output): a serve takes its process's Ctrl+C while it runs.
    took, after = interrupt(f"""
        import subprocess
        address = "127.0.0.1:%d" % free_port()
        served = subprocess.Popen([sys.executable, "-c", {SLOW_MODEL!r}, address])
        box = t.box_space_spec(-1.0, 1.0, [2])
        deadline = time.monotonic() + 30
        while True:
            try:
                client = t.PyModelClient(address, Contract(box, box))
                break
            except ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        client.reset()
        try:
            client.predict(np.zeros(2, np.float32))
        except KeyboardInterrupt:
            interrupted()
        # Usable again: the next predict gets its own answer, the late reply
        # of the abandoned one is dropped.
        say("then", np.asarray(client.predict(np.zeros(2, np.float32))).tolist())
        served.kill()
        served.wait()
        done()
    """)
    assert took < BOUND
    assert after == ["then [0.5, 0.0]"]


def test_ctrl_c_ends_a_shutdown_behind_a_slow_close_and_the_run_ends_on_its_own(tavrel_module):
    took, after = interrupt("""
        class SlowCloseEnv:
            def __init__(self):
                self.observation_space = t.box_space_spec(-1.0, 1.0, [1])
                self.action_space = t.box_space_spec(-1.0, 1.0, [1])
            def reset(self, seed=None, options=None):
                return np.zeros(1, np.float32), {}
            def step(self, action):
                return np.zeros(1, np.float32), 0.0, False, False, {}
            def close(self):
                say("ready")
                time.sleep(3)

        server = t.PyEnvServer(SlowCloseEnv())
        server.start()
        try:
            server.shutdown()
        except KeyboardInterrupt:
            interrupted()
        # Stopping: the run goes on to its end, which wait() then reports.
        say("then", server.wait(timeout=0), server.wait(timeout=30))
        try:
            server.start()
        except RuntimeError as refused:
            say("then", refused)
        done()
    """)
    assert took < BOUND
    assert after == ["then False True", "then start() called after the server has been stopped"]


def test_ctrl_c_ends_the_sample_of_a_huge_text_space(tavrel_module):
    took, after = interrupt("""
        space = t.text_space_spec(10**9, 10**9).to_space()
        say("ready")
        try:
            space.sample()
        except KeyboardInterrupt:
            interrupted()
        # The space stays usable.
        say("then", space.seed(5), len(t.text_space_spec(4, 4).to_space().sample()))
        done()
    """)
    assert took < BOUND
    assert after == ["then 5 4"]
