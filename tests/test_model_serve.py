"""PyModel.serve: the model served over loopback from a thread, ended by a
remote Shutdown or its idle timeout, its argument and address refusals, and
the profiling summary of a normal return."""

import inspect
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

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
