"""PyModel.serve: the model served over loopback from a thread, ended by a
remote Shutdown or its idle timeout, its argument and address refusals, and
the profiling summary of a normal return."""

import inspect
import os
import queue
import re
import select
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from process_marks import forks_a_threaded_parent, process_repeats
from recording_calls import Recorder as Calls
from served_model import Contract, ServedModel, free_port


def remote_shutdown(t):
    # Without a drain timeout a shutdown waits for every open client stream.
    return t.ServeOptions(allow_remote_shutdown=True, drain_timeout_seconds=1.0)


def test_signature(t):
    assert t.PyModel.serve.__text_signature__ == "($self, address, options=None)"
    assert str(inspect.signature(t.PyModel(len).serve)) == "(address, options=None)"


def test_a_remote_shutdown_ends_serve_after_on_close(t, hooks):
    closed = Calls()
    with ServedModel(t.PyModel(len, on_close=closed), remote_shutdown(t), hooks) as server:
        assert hooks.model_shutdown(server.address, "done") is True
        assert server.join() == ("returned", None)
        assert closed.calls == [()]


def test_without_remote_shutdown_the_call_is_refused_and_the_idle_timeout_ends_serve(t, hooks):
    # A loaded machine may let the 0.3 s pass before the Shutdown call gets
    # there; such a round is tried again.
    for _ in range(3):
        closed = Calls()
        server = ServedModel(t.PyModel(len, on_close=closed), t.ServeOptions(idle_timeout_seconds=0.3), hooks)
        try:
            server.wait_accepting()
            refused = hooks.model_shutdown(server.address)
        except (AssertionError, ConnectionError):
            if server.join() != ("returned", None):
                raise
            continue
        assert refused is False
        assert server.join() == ("returned", None)
        assert closed.calls == [()]
        return
    pytest.fail("the idle timeout passed before every Shutdown call")


@pytest.mark.parametrize("address, options, error, text, note", [
    ("unix:///x", None, ValueError,
     "invalid address: unix sockets are not supported by tavrel-grpc; use tcp://host:port instead", None),
    ("ftp://h:1", None, ValueError, "invalid address: unsupported address scheme 'ftp'", None),
    ("", None, ValueError, "invalid address: empty address", None),
    (5, None, TypeError, "'int' object is not an instance of 'str'", "while processing 'address'"),
    ("127.0.0.1:0", 5, TypeError, "'int' object is not an instance of 'ServeOptions'", "while processing 'options'"),
    # The address is looked at before the options.
    (5, 5, TypeError, "'int' object is not an instance of 'str'", "while processing 'address'"),
])
def test_refusals_come_at_once_and_call_nothing_of_the_model(t, address, options, error, text, note):
    configure, closed = Calls(), Calls()
    model = t.PyModel(len, configure_fn=configure, on_close=closed)
    with pytest.raises(error) as caught:
        model.serve(address, options)
    assert str(caught.value) == text
    assert getattr(caught.value, "__notes__", [None]) == [note]
    assert configure.calls == [] and closed.calls == []


def test_a_port_in_use_is_a_server_error(t, hooks):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        server = ServedModel(t.PyModel(len), remote_shutdown(t), hooks, port=taken.getsockname()[1])
        try:
            kind, error = server.join()
        finally:
            server.stop()
    assert kind == "raised" and type(error) is RuntimeError
    assert str(error).startswith("server error: ")


def test_two_threads_serve_one_model_with_two_engines(t, hooks):
    box = t.box_space_spec(-1.0, 1.0, [2], "float32")
    configure, closed = Calls(), Calls()
    model = t.PyModel(Calls(answer=[0.5, 0.5]), configure_fn=configure, on_close=closed)
    with ServedModel(model, remote_shutdown(t), hooks) as one, ServedModel(model, remote_shutdown(t), hooks) as two:
        for server in (one, two):
            client = t.PyModelClient(server.address, Contract(box, box, id=f"env-{server.port}"))
            client.reset()
            assert np.asarray(client.predict(np.zeros(2, np.float32))).tolist() == [0.5, 0.5]
            del client
        assert hooks.model_shutdown(one.address) is True
        assert one.join() == ("returned", None)
        assert closed.calls == [()] and two.thread.is_alive()
    assert two.outcome == ("returned", None) and closed.calls == [(), ()]
    assert sorted(call[0].id for call in configure.calls) == sorted([f"env-{one.port}", f"env-{two.port}"])


@pytest.mark.parametrize("use", ["connect", "reset", "predict", "predict and drop"])
def test_a_closed_client_of_the_same_process_lets_the_drain_finish(t, hooks, use):
    # No drain timeout: the shutdown waits for every open call, so a client
    # whose close left its stream open would hold serve for good.
    box = t.box_space_spec(-1.0, 1.0, [2], "float32")
    model = t.PyModel(Calls(answer=[0.5, 0.5]))
    with ServedModel(model, t.ServeOptions(allow_remote_shutdown=True), hooks) as server:
        client = t.PyModelClient(server.address, Contract(box, box))
        if use != "connect":
            client.reset()
        if use.startswith("predict"):
            client.predict(np.zeros(2, np.float32))
        if use.endswith("drop"):
            del client
        else:
            client.close()
        assert hooks.model_shutdown(server.address) is True
        assert server.join() == ("returned", None)


def test_ctrl_c_ends_a_foreground_serve():
    port = free_port()
    script = CHILD.format(tests=os.path.dirname(__file__)) + textwrap.dedent(f"""
        model.serve("127.0.0.1:{port}")
        print("serve returned", file=sys.stderr, flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="info")
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and child.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, stderr
    assert "shutdown requested via Ctrl+C" in stderr and "serve returned" in stderr


CHILD = """
import importlib.util, sys, threading
sys.path.insert(0, {tests!r})
from tavrel import _tavrel as t
from served_model import ServedModel
spec = importlib.util.spec_from_file_location("tavrel._testing", t.__file__)
hooks = importlib.util.module_from_spec(spec)
spec.loader.exec_module(hooks)
model = t.PyModel(len)
"""


def run_child(body):
    script = CHILD.format(tests=os.path.dirname(__file__)) + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="info", TAVREL_PROFILE="1")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stderr


def summary_phases(stderr):
    return [dict(re.findall(r"(\w+)=(\S+)", line.split("profiling summary", 1)[1])).get("phase")
            for line in stderr.splitlines() if "profiling summary" in line]


def test_a_normal_return_reports_the_profile():
    stderr = run_child("""
        with ServedModel(model, t.ServeOptions(allow_remote_shutdown=True), hooks) as server:
            hooks.model_shutdown(server.address)
            assert server.join() == ("returned", None)
        print("served", file=sys.stderr, flush=True)
        import os; os._exit(0)
    """)
    assert "tavrel.model.serve" in stderr
    assert summary_phases(stderr.split("served", 1)[0]) == ["model.serve.total"]


def test_a_failing_serve_reports_nothing():
    stderr = run_child("""
        for address in ("unix:///x", "127.0.0.1:1.5"):
            try:
                model.serve(address)
            except ValueError:
                pass
        import socket
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            server = ServedModel(model, t.ServeOptions(allow_remote_shutdown=True), hooks,
                                 port=taken.getsockname()[1])
            try:
                assert server.join()[0] == "raised"
            finally:
                server.stop()
        print("failed", file=sys.stderr, flush=True)
        import os; os._exit(0)
    """)
    assert "failed" in stderr and summary_phases(stderr) == []


class Held:
    """A model callable that waits, interpreter lock released, until it is
    opened (or for at most PATIENCE), counting how many wait at once; it
    holds only the contracts whose id is in `env_ids` when given (a
    configure_fn), else every call. `wait_for` is a callable the wait uses
    instead of the opening (it gets the remaining patience)."""

    PATIENCE = 10.0

    def __init__(self, answer=None, env_ids=None, wait_for=None):
        self.answer = answer
        self.env_ids = env_ids
        self.opened = threading.Event()
        self.wait_for = wait_for or self.opened.wait
        self.changed = threading.Condition()
        self.now = 0
        self.most = 0

    def __call__(self, *args):
        if self.env_ids is None or getattr(args[0], "id", None) in self.env_ids:
            with self.changed:
                self.now += 1
                self.most = max(self.most, self.now)
                self.changed.notify_all()
            self.wait_for(self.PATIENCE)
            with self.changed:
                self.now -= 1
        return self.answer

    def wait_until_held(self, count, timeout=5.0):
        with self.changed:
            return self.changed.wait_for(lambda: self.now >= count, timeout)


class Burst:
    """hooks.model_join_burst on a thread of its own: every request on one
    Join stream at once; `replies()` joins it, bounded."""

    def __init__(self, hooks, address, requests, notify_fd=-1):
        self.outcome = None
        self.thread = threading.Thread(target=self._run, args=(hooks, address, requests, notify_fd), daemon=True)
        self.thread.start()

    def _run(self, hooks, address, requests, notify_fd):
        try:
            self.outcome = ("returned", hooks.model_join_burst(address, requests, notify_fd))
        except BaseException as error:  # handed to the test
            self.outcome = ("raised", error)

    def replies(self):
        self.thread.join(30)
        assert not self.thread.is_alive(), "the burst never ended"
        kind, value = self.outcome
        assert kind == "returned", value
        return value


def test_one_stream_runs_its_slow_requests_side_by_side(t, hooks):
    # The configures run side by side on the model runtime's blocking
    # threads (as many as it has; the stream's 32 permits are shown with a
    # native hook in the server's own tests); one at a time, the first
    # would never have company.
    held = Held()
    with ServedModel(t.PyModel(len, configure_fn=held), remote_shutdown(t), hooks) as server:
        burst = Burst(hooks, server.address, [("resolve", f"env-{i}") for i in range(40)])
        side_by_side = held.wait_until_held(8)
        held.opened.set()
        replies = burst.replies()
    assert side_by_side, f"at most {held.most} configures ran at once"
    assert [kind for _, kind, _ in replies] == ["resolve_adapter"] * 40
    # Each configure that waited was in flight with those already waiting.
    assert max(in_flight for _, _, in_flight in replies) >= held.most


def replies_seen(read_fd, count):
    """A wait for a Held: returns once `count` more replies of the burst
    writing to `read_fd` have come, or at the patience it is given."""
    def wait(patience):
        deadline = time.monotonic() + patience
        seen = 0
        while seen < count:
            ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return
            seen += len(os.read(read_fd, count - seen))
    return wait


@pytest.mark.parametrize("slow", ["configure", "predict"])
def test_a_slow_request_holds_up_only_the_later_requests_of_its_env(t, hooks, slow):
    # A's slow request waits until B's request, sent after it, has been
    # answered (or at most its patience); A's release, sent before B's
    # request, still comes after A's request. Routes live as long as their
    # stream, so a predict's routes are resolved in the same burst.
    read_fd, write_fd = os.pipe()
    try:
        if slow == "configure":
            before = []
            model = t.PyModel(Calls(answer=[0.5, 0.5]),
                              configure_fn=Held(env_ids={"A"}, wait_for=replies_seen(read_fd, 1)))
        else:
            before = [("resolve", "A"), ("resolve", "B")]
            model = t.PyModel(Held(answer=[0.5, 0.5], wait_for=replies_seen(read_fd, 3)))
        slow_request = ("resolve", "A") if slow == "configure" else ("predict", "A")
        with ServedModel(model, remote_shutdown(t), hooks) as server:
            started = time.monotonic()
            replies = Burst(hooks, server.address, before + [slow_request, ("release", "A"), ("resolve", "B")],
                            notify_fd=write_fd).replies()
            took = time.monotonic() - started
    finally:
        os.close(read_fd)
        os.close(write_fd)
    assert all(not kind.startswith("error") for _, kind, _ in replies), replies
    ids = [request_id for request_id, _, _ in replies]
    # A's in the order sent; B's last request, sent after A's slow one,
    # answered before it.
    sent_for_a = [f"A:{kind}" for kind, env in before + [slow_request, ("release", "A")] if env == "A"]
    assert [i for i in ids if i.startswith("A:")] == sent_for_a
    assert len(ids) - 1 - ids[::-1].index("B:resolve") < ids.index(f"A:{slow_request[0]}"), ids
    assert took < Held.PATIENCE


SERVING_CHILD = CHILD + """
import os, select, time
from test_model_serve import Held, Burst
held = Held()
model = t.PyModel(len, configure_fn=held)
server = ServedModel(model, t.ServeOptions(allow_remote_shutdown=True, drain_timeout_seconds=1.0), hooks)
server.wait_accepting()
"""


def run_serving_child(body):
    script = SERVING_CHILD.format(tests=os.path.dirname(__file__)) + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)


# The process ends while the stream's requests are held inside their
# configure hooks: the script's own status stands.
@pytest.mark.parametrize("round", range(process_repeats(3)))
def test_the_process_exits_while_a_stream_has_requests_in_flight(round):
    done = run_serving_child("""
        burst = Burst(hooks, server.address, [("resolve", f"env-{i}") for i in range(40)])
        assert held.wait_until_held(8)
        print("exiting", file=sys.stderr, flush=True)
    """)
    assert done.returncode == 0, done.stderr
    assert "exiting" in done.stderr


@forks_a_threaded_parent
@pytest.mark.parametrize("round", range(process_repeats(3)))
def test_a_fork_while_a_stream_has_requests_in_flight_leaves_the_parent_serving(round):
    done = run_serving_child("""
        burst = Burst(hooks, server.address, [("resolve", f"env-{i}") for i in range(40)])
        assert held.wait_until_held(8)
        pid = os.fork()
        if pid == 0:
            # A child that only computes and leaves, as a worker pool's may.
            os._exit(0 if sum(range(1000)) == 499500 else 3)
        held.opened.set()
        replies = burst.replies()
        assert [kind for _, kind, _ in replies] == ["resolve_adapter"] * 40, replies
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        # The stream's requests and a new stream's still run side by side.
        held.opened.clear()
        burst = Burst(hooks, server.address, [("resolve", f"env-{i}") for i in range(20)])
        assert held.wait_until_held(8)
        held.opened.set()
        assert len(burst.replies()) == 20
        assert server.stop() == ("returned", None)
        print("served on", file=sys.stderr, flush=True)
    """)
    assert done.returncode == 0, done.stderr
    assert "served on" in done.stderr


# A foreground serve in a child process, a client of this process connected
# to it, and Ctrl+C: the first asks for shutdown and bounds the drain (and
# the close) by 5 s, as the environment server's, the second ends it at once.
CTRL_C_SERVE = """
import os, sys, time
from tavrel import _tavrel as t

def predict(*args):
    print("predicting", flush=True)
    time.sleep(float(sys.argv[2]))
    return [0.5, 0.5]

model = t.PyModel(predict, on_close=lambda *args: print("on_close", flush=True))
try:
    model.serve(sys.argv[1])
    print("returned", repr(time.monotonic()), flush=True)
except Exception as error:
    print("raised", repr(time.monotonic()), type(error).__name__, error, flush=True)
os._exit(0)
"""

DRAIN_BOUND = 5.0


class CtrlCServe:
    def __init__(self, predict_seconds):
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="info")
        self.process = subprocess.Popen([sys.executable, "-c", CTRL_C_SERVE, self.address, str(predict_seconds)],
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out = queue.Queue()
        self.err = queue.Queue()
        self.err_lines = []
        threading.Thread(target=self._pump, args=(self.process.stdout, self.out), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.process.stderr, self.err), daemon=True).start()

    @staticmethod
    def _pump(stream, lines):
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    def wait_for(self, lines, word):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            assert line is not None, f"the serve ended before {word!r}"
            if lines is self.err:
                self.err_lines.append(line)
            if word in line:
                return line
        pytest.fail(f"no {word!r} from the serve")

    def interrupt(self):
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        return sent

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


@pytest.mark.parametrize("mid_predict", [False, True], ids=["idle client", "client mid-predict"])
@pytest.mark.parametrize("presses", [1, 2])
def test_ctrl_c_ends_a_foreground_serve_with_a_client_connected(t, mid_predict, presses):
    # Mid-predict, the model's call outlasts everything when a second Ctrl+C
    # comes, and ends within the drain otherwise.
    predict_seconds = 0.0 if not mid_predict else 60.0 if presses == 2 else 2.0
    serve = CtrlCServe(predict_seconds)
    predicted = []
    predicting = None
    try:
        box = t.box_space_spec(-1.0, 1.0, [2], "float32")
        deadline = time.monotonic() + 30
        while True:
            try:
                client = t.PyModelClient(serve.address, Contract(box, box))
                break
            except ConnectionError:
                assert time.monotonic() < deadline, "the serve never accepted"
                time.sleep(0.05)
        client.reset()

        def predict_once():
            try:
                predicted.append(np.asarray(client.predict(np.zeros(2, np.float32))).tolist())
            except Exception as error:  # the stream cut under it
                predicted.append(error)

        if mid_predict:
            predicting = threading.Thread(target=predict_once, daemon=True)
            predicting.start()
        else:
            predict_once()
        serve.wait_for(serve.out, "predicting")

        sent = serve.interrupt()
        serve.wait_for(serve.err, "shutdown requested via Ctrl+C")
        if presses == 2:
            sent = serve.interrupt()
        closed = False
        while not (line := serve.wait_for(serve.out, "")).startswith(("returned ", "raised ")):
            closed = closed or line == "on_close"
        took = float(line.split()[1]) - sent
    finally:
        serve.close()
    if presses == 1:
        # The drain runs out its 5 s with the client's stream open, then
        # cuts it; the model's close runs.
        assert DRAIN_BOUND - 0.5 < took < DRAIN_BOUND + 2.5, took
        assert line.startswith("returned ") and closed
    elif mid_predict:
        # The engine was still in the model's call: its close was abandoned.
        assert took < 1.0, took
        assert line.split(" ", 2)[2] == "RuntimeError server error: shutdown cut short before the engine was closed"
        assert not closed
    else:
        assert took < 1.0, took
        assert line.startswith("returned ") and closed
    if predicting is not None:
        predicting.join(30)
        assert not predicting.is_alive()
    assert (predicted == [[0.5, 0.5]]) == (predict_seconds < DRAIN_BOUND), predicted
