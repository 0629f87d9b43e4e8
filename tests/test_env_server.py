"""The environment server objects: construction and the bound address,
ServeOptions, the state machine, the close paths, serving end to end through
a blocking test client, and what only a child process shows (Ctrl+C, the
profiling notice, interpreter exit)."""

import gc
import math
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

ADDRESS = re.compile(r"tcp://127\.0\.0\.1:(\d+)")


class Env:
    """One environment with SpaceSpec spaces; close can raise or block."""

    def __init__(self, tavrel_module, lanes=1, close_raises=None, close_blocks=0.0):
        self.calls = []
        self.lanes = lanes
        self.close_raises = close_raises
        self.close_blocks = close_blocks
        self.observation_space = tavrel_module.box_space_spec(-10.0, 10.0, [2])
        self.action_space = tavrel_module.box_space_spec(-1.0, 1.0, [1])
        self.render_mode = "rgb_array"
        self.step_hook = None
        self.closed = threading.Event()  # set once close has returned
        if lanes > 1:
            self.num_envs = lanes

    def _obs(self, value):
        shape = (self.lanes, 2) if self.lanes > 1 else (2,)
        return np.full(shape, value, np.float32)

    def _lanes(self, value):
        return np.full(self.lanes, value) if self.lanes > 1 else value

    def reset(self, seed=None, options=None):
        self.calls.append("reset")
        return self._obs(0.0), {}

    def step(self, action):
        self.calls.append("step")
        if self.step_hook is not None:
            self.step_hook(action)
        return self._obs(1.0), self._lanes(0.5), self._lanes(False), self._lanes(False), {}

    def render(self):
        self.calls.append("render")
        return np.zeros((2, 3, 3), np.uint8)

    def close(self):
        self.calls.append("close")
        try:
            if self.close_blocks:
                time.sleep(self.close_blocks)
            if self.close_raises is not None:
                raise self.close_raises
        finally:
            self.closed.set()


def action(hooks, value=0.5):
    array = np.asarray([value], np.float32)
    return ("box", hooks.Tensor(array.tobytes(), [1], "float32"))


def fast(tavrel_module, **values):
    """Options that keep a test's drain and close short."""
    values.setdefault("drain_timeout_seconds", 1.0)
    values.setdefault("close_timeout_seconds", 2.0)
    return tavrel_module.ServeOptions(**values)


@pytest.fixture(params=["single", "vector"])
def server_kind(request, tavrel_module):
    """(class, lanes) for PyEnvServer and a 4-lane PyVectorEnvServer."""
    if request.param == "single":
        return tavrel_module.PyEnvServer, 1
    return tavrel_module.PyVectorEnvServer, 4


class TestConstruction:
    def test_binds_loopback_on_a_chosen_port_and_accepts_nothing_before_serving(self, tavrel_module):
        server = tavrel_module.PyEnvServer(Env(tavrel_module))
        match = ADDRESS.fullmatch(server.address())
        assert match and int(match.group(1)) != 0
        # Bound and listening, but no connection is taken over before serve().
        with socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=2) as raw:
            raw.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
            raw.settimeout(0.3)
            with pytest.raises(socket.timeout):
                raw.recv(1)
        server.shutdown()

    def test_a_taken_port_fails_the_second_bind(self, tavrel_module):
        first = tavrel_module.PyEnvServer(Env(tavrel_module))
        taken = first.address()[len("tcp://"):]
        with pytest.raises(ConnectionError) as refused:
            tavrel_module.PyEnvServer(Env(tavrel_module), taken)
        assert str(refused.value).startswith("failed to bind tcp listener: ")
        first.shutdown()

    @pytest.mark.parametrize("address, message", [
        # On Linux the reason is the build's, not Windows'.
        ("unix:///x", "unix sockets are not supported by tavrel-grpc; use tcp://host:port instead"),
        ("ftp://h:1", "unsupported address scheme 'ftp'"),
        ("tcp://", "empty tcp address"),
        ("  ", "empty address"),
        ("localhost:99999", "invalid tcp port '99999': number too large to fit in target type"),
    ])
    def test_an_address_that_does_not_parse_is_a_value_error(self, tavrel_module, address, message):
        env = Env(tavrel_module)
        with pytest.raises(ValueError) as refused:
            tavrel_module.PyEnvServer(env, address)
        assert str(refused.value) == f"invalid address: {message}"
        assert env.calls == []

    def test_ipv6_loopback_is_shown_in_brackets(self, tavrel_module):
        try:
            server = tavrel_module.PyEnvServer(Env(tavrel_module), "[::1]:0")
        except ConnectionError as error:
            pytest.skip(f"no IPv6 loopback here: {error}")
        match = re.fullmatch(r"tcp://\[::1\]:(\d+)", server.address())
        assert match and int(match.group(1)) != 0
        server.shutdown()

    def test_options_must_be_serve_options(self, tavrel_module):
        with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'ServeOptions'$"):
            tavrel_module.PyEnvServer(Env(tavrel_module), options=5)

    def test_the_contract_is_the_wrapped_environment_s(self, tavrel_module, server_kind):
        cls, lanes = server_kind
        server = cls(Env(tavrel_module, lanes=lanes))
        for contract in (server.env_contract, server.spec):
            assert contract.num_envs == lanes and contract.render_mode == "rgb_array"
            assert contract.observation_space.shape == [2]
        assert server.env_contract is not server.env_contract
        server.shutdown()

    def test_a_text_space_that_allows_the_empty_text(self, tavrel_module, fake_gym):
        env = Env(tavrel_module)
        env.observation_space = tavrel_module.text_space_spec(8, min_length=0)
        env.action_space = fake_gym.spaces.Text(8, min_length=0)
        server = tavrel_module.PyEnvServer(env)
        contract = server.env_contract
        assert contract.observation_space._details()["min_length"] == 0
        assert contract.action_space._details()["min_length"] == 0
        server.shutdown()

    def test_the_wrong_kind_of_environment_is_refused_by_the_wrapper(self, tavrel_module):
        with pytest.raises(TypeError, match="Use VectorEnvServer"):
            tavrel_module.PyEnvServer(Env(tavrel_module, lanes=4))


class TestServeOptions:
    def test_unset_timeouts_read_none_and_set_ones_read_back(self, tavrel_module):
        unset = tavrel_module.ServeOptions()
        assert unset.allow_remote_shutdown is False
        assert [unset.idle_timeout_seconds, unset.drain_timeout_seconds, unset.close_timeout_seconds] == [None] * 3
        given = tavrel_module.ServeOptions(allow_remote_shutdown=True, idle_timeout_seconds=0.25,
                                           drain_timeout_seconds=1e-9, close_timeout_seconds=3)
        assert given.allow_remote_shutdown is True
        assert given.idle_timeout_seconds == 0.25
        assert given.drain_timeout_seconds == 1e-9
        assert given.close_timeout_seconds == 3.0

    @pytest.mark.parametrize("arguments, message", [
        ({"idle_timeout_seconds": 0}, "idle_timeout_seconds must be positive"),
        ({"drain_timeout_seconds": -1, "close_timeout_seconds": 0}, "drain_timeout_seconds must be positive"),
        # NaN passes the positivity check; the later one still names its own.
        ({"idle_timeout_seconds": math.nan, "close_timeout_seconds": -1}, "close_timeout_seconds must be positive"),
        ({"close_timeout_seconds": -math.inf}, "close_timeout_seconds must be positive"),
        ({"idle_timeout_seconds": math.nan}, "idle_timeout_seconds must be a finite number of seconds"),
        ({"drain_timeout_seconds": math.inf}, "drain_timeout_seconds must be a finite number of seconds"),
        ({"close_timeout_seconds": 2.0 ** 64}, "close_timeout_seconds must be a finite number of seconds"),
    ])
    def test_bad_timeouts_are_value_errors(self, tavrel_module, arguments, message):
        with pytest.raises(ValueError) as refused:
            tavrel_module.ServeOptions(**arguments)
        assert str(refused.value) == message

    def test_arguments_are_keyword_only_and_converted(self, tavrel_module):
        with pytest.raises(TypeError):
            tavrel_module.ServeOptions(True)
        with pytest.raises(TypeError):
            tavrel_module.ServeOptions(idle_timeout_seconds="soon")
        assert tavrel_module.ServeOptions(close_timeout_seconds=2.0 ** 63).close_timeout_seconds == 2.0 ** 63


class TestStates:
    def test_serve_after_a_run_ended_by_itself(self, tavrel_module):
        server = tavrel_module.PyEnvServer(Env(tavrel_module), options=fast(tavrel_module, idle_timeout_seconds=0.2))
        assert server.serve() is None
        with pytest.raises(RuntimeError, match=r"^serve\(\) called after the server has been stopped$"):
            server.serve()
        assert server.wait() is True and server.wait(0) is True
        assert server.shutdown() is None

    def test_calls_refused_while_running_in_the_background(self, tavrel_module):
        env = Env(tavrel_module)
        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module))
        with pytest.raises(RuntimeError, match=r"^wait\(\) called before start\(\)$"):
            server.wait()
        server.start()
        for call, op in ((server.serve, "serve"), (server.start, "start")):
            with pytest.raises(RuntimeError) as refused:
                call()
            assert str(refused.value) == f"{op}() called while server is already running in the background"
        assert server.wait(0) is False and server.wait(-0.0) is False
        for bad in (-1.0, math.nan, math.inf, 2.0 ** 64):
            with pytest.raises(ValueError, match=r"^timeout must be a non-negative finite float or None$"):
                server.wait(bad)
        assert server.shutdown() is None
        assert env.calls.count("close") == 1
        assert server.shutdown() is None and server.wait() is True
        assert env.calls.count("close") == 1

    def test_a_timed_wait_ends_near_its_deadline(self, tavrel_module):
        server = tavrel_module.PyEnvServer(Env(tavrel_module), options=fast(tavrel_module))
        server.start()
        began = time.monotonic()
        assert server.wait(0.2) is False
        assert 0.18 <= time.monotonic() - began < 1.5
        server.shutdown()

    def test_two_waiting_threads_both_return(self, tavrel_module):
        server = tavrel_module.PyEnvServer(Env(tavrel_module), options=fast(tavrel_module))
        server.start()
        results = []
        waiters = [threading.Thread(target=lambda: results.append(server.wait(10))) for _ in range(2)]
        for waiter in waiters:
            waiter.start()
        time.sleep(0.1)
        server.shutdown()
        for waiter in waiters:
            waiter.join(10)
        assert results == [True, True]

    def test_wait_during_a_foreground_serve_and_shutdown_from_another_thread(self, tavrel_module):
        env = Env(tavrel_module)
        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module))
        outcome = []
        runner = threading.Thread(target=lambda: outcome.append(server.serve()))
        runner.start()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                server.wait(0)
            except RuntimeError as error:
                if "before start" in str(error):
                    time.sleep(0.01)
                    continue
                assert str(error) == "wait() called while serve() is already running in the foreground"
                break
        assert server.shutdown() is None
        runner.join(10)
        assert outcome == [None] and env.calls == ["close"]

    def test_shutdown_of_a_fresh_server_closes_the_environment(self, tavrel_module, server_kind):
        cls, lanes = server_kind
        env = Env(tavrel_module, lanes=lanes)
        server = cls(env)
        assert server.shutdown() is None
        assert env.calls == ["close"]
        with pytest.raises(RuntimeError, match=r"^serve\(\) called after the server has been stopped$"):
            server.serve()
        assert server.wait() is True

    def test_a_dropped_fresh_server_closes_the_environment(self, tavrel_module):
        env = Env(tavrel_module)
        server = tavrel_module.PyEnvServer(env)
        del server
        assert env.calls == ["close"]


class TestWaitMeansStopped:
    """wait() in another thread returns True only once the run has ended and
    the environment's close has returned, however shutdown was asked for."""

    @staticmethod
    def waiter(server, env):
        seen = []
        thread = threading.Thread(target=lambda: seen.append((server.wait(20), env.closed.is_set())))
        thread.start()
        return thread, seen

    def test_shutdown_from_another_thread(self, tavrel_module, server_kind):
        cls, lanes = server_kind
        env = Env(tavrel_module, lanes=lanes, close_blocks=0.6)
        server = cls(env, options=fast(tavrel_module))
        server.start()
        thread, seen = self.waiter(server, env)
        time.sleep(0.1)
        server.shutdown()
        thread.join(20)
        assert seen == [(True, True)]

    def test_shutdown_of_a_server_that_never_served(self, tavrel_module):
        env = Env(tavrel_module, close_blocks=0.6)
        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module))
        closing = threading.Thread(target=server.shutdown)
        closing.start()
        deadline = time.monotonic() + 10
        while "close" not in env.calls and time.monotonic() < deadline:
            time.sleep(0.01)
        # Asked while the close runs: no "before start" refusal, and no True
        # before the close is over.
        assert (server.wait(20), env.closed.is_set()) == (True, True)
        closing.join(20)

    def test_shutdown_from_inside_the_environment_s_own_step(self, tavrel_module, hooks):
        env = Env(tavrel_module, close_blocks=0.6)
        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module))
        env.step_hook = lambda _: server.shutdown()
        server.start()
        client = hooks.env_client(server.address())
        hooks.env_client_call(client, "reset")
        thread, seen = self.waiter(server, env)
        assert hooks.env_client_call(client, "step", [action(hooks)], 5.0)["rewards"] == [0.5]
        hooks.env_client_call(client, "drop")
        thread.join(20)
        assert seen == [(True, True)]
        assert server.wait(0) is True


class TestCollection:
    """Server objects take part in the cycle collector: an environment that
    holds its own server is freed, closed, and its port bound again."""

    def test_an_environment_holding_its_own_server_is_collected(self, tavrel_module, server_kind):
        cls, lanes = server_kind
        env = Env(tavrel_module, lanes=lanes)
        env.server = cls(env)
        address = env.server.address()
        calls, collected = env.calls, weakref.ref(env)
        del env
        for _ in range(3):
            gc.collect()
            if collected() is None:
                break
        assert collected() is None
        # Closed before anything of the cycle was cleared: close still saw
        # its own attributes.
        assert calls == ["close"]
        again = cls(Env(tavrel_module, lanes=lanes), address)
        assert again.address() == address
        again.shutdown()

    def test_a_running_server_is_kept_by_its_run(self, tavrel_module, hooks):
        env = Env(tavrel_module)
        env.server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module))
        env.server.start()
        server, calls, collected = env.server, env.calls, weakref.ref(env)
        del env
        gc.collect()
        assert collected() is not None and server.wait(0) is False
        client = hooks.env_client(server.address())
        assert len(hooks.env_client_call(client, "reset")["obs"]) == 1
        hooks.env_client_call(client, "drop")
        server.shutdown()
        assert calls == ["reset", "close"]


class TestClosePaths:
    def test_a_never_served_close_that_raises(self, tavrel_module, server_kind):
        cls, lanes = server_kind
        server = cls(Env(tavrel_module, lanes=lanes, close_raises=RuntimeError("m")))
        with pytest.raises(RuntimeError) as failed:
            server.shutdown()
        assert str(failed.value) == "runtime error: close failed: RuntimeError: m"

    @pytest.mark.parametrize("timeout, millis", [(0.25, 250), (0.0004, 0)])
    def test_a_never_served_close_past_its_timeout(self, tavrel_module, timeout, millis):
        env = Env(tavrel_module, close_blocks=0.6)
        server = tavrel_module.PyEnvServer(env, options=tavrel_module.ServeOptions(close_timeout_seconds=timeout))
        with pytest.raises(RuntimeError) as failed:
            server.shutdown()
        assert str(failed.value) == f"close timed out after {millis}ms"

    def test_a_served_close_past_its_timeout(self, tavrel_module):
        env = Env(tavrel_module, close_blocks=0.6)
        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module, close_timeout_seconds=0.25,
                                                             idle_timeout_seconds=0.1))
        server.start()
        with pytest.raises(RuntimeError) as failed:
            server.wait(10)
        assert str(failed.value) == "serve failed: close timed out after 250ms"
        # The runtime's shutdown waited for the close that overran.
        assert env.calls == ["close"]
        assert server.wait() is True

    def test_a_served_close_that_raises(self, tavrel_module, server_kind):
        cls, lanes = server_kind
        env = Env(tavrel_module, lanes=lanes, close_raises=RuntimeError("m"))
        server = cls(env, options=fast(tavrel_module))
        server.start()
        with pytest.raises(RuntimeError) as failed:
            server.shutdown()
        assert str(failed.value) == "serve failed: [Internal] close failed: RuntimeError: m"

    def test_a_foreground_run_raises_the_close_text_unprefixed(self, tavrel_module):
        env = Env(tavrel_module, close_raises=RuntimeError("m"))
        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module, idle_timeout_seconds=0.1))
        with pytest.raises(RuntimeError) as failed:
            server.serve()
        assert str(failed.value) == "[Internal] close failed: RuntimeError: m"
        assert server.wait() is True


class TestServing:
    def test_reset_step_render_close(self, tavrel_module, hooks, server_kind):
        cls, lanes = server_kind
        env = Env(tavrel_module, lanes=lanes)
        server = cls(env, options=fast(tavrel_module))
        server.start()
        client = hooks.env_client(server.address())
        reset = hooks.env_client_call(client, "reset")
        assert len(reset["obs"]) == lanes
        stepped = hooks.env_client_call(client, "step", [action(hooks)] * lanes)
        assert stepped["rewards"] == [0.5] * lanes and stepped["terminated"] == [False] * lanes
        frame = hooks.env_client_call(client, "render")["frame"]
        assert frame.startswith(b"\x89PNG")
        assert "episodes" in hooks.env_client_call(client, "close")
        server.shutdown()
        assert env.calls == ["reset", "step", "render", "close"]

    def test_a_step_that_raises_is_answered_and_the_next_step_works(self, tavrel_module, hooks):
        env = Env(tavrel_module)
        failures = [ValueError("bad action")]

        def hook(_):
            if failures:
                raise failures.pop()

        env.step_hook = hook
        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module))
        server.start()
        client = hooks.env_client(server.address())
        hooks.env_client_call(client, "reset")
        refused = hooks.env_client_call(client, "step", [action(hooks)])
        assert "step failed: ValueError: bad action" in refused["error"]
        assert hooks.env_client_call(client, "step", [action(hooks)])["rewards"] == [0.5]
        hooks.env_client_call(client, "drop")
        server.shutdown()

    def test_a_remote_shutdown_ends_a_background_run_when_allowed(self, tavrel_module, hooks, monkeypatch):
        monkeypatch.delenv("TAVREL_ALLOW_REMOTE_SHUTDOWN", raising=False)
        env = Env(tavrel_module)
        declining = tavrel_module.PyEnvServer(Env(tavrel_module), options=fast(tavrel_module))
        declining.start()
        client = hooks.env_client(declining.address())
        assert hooks.env_client_call(client, "shutdown") == {"accepted": False}
        assert declining.wait(0.2) is False
        declining.shutdown()

        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module, allow_remote_shutdown=True))
        server.start()
        client = hooks.env_client(server.address())
        assert hooks.env_client_call(client, "shutdown") == {"accepted": True}
        assert server.wait(5) is True
        assert env.calls == ["close"]

    def test_the_idle_timeout_stops_a_run_without_clients(self, tavrel_module):
        env = Env(tavrel_module)
        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module, idle_timeout_seconds=0.3))
        # The countdown starts with serving, not with construction.
        time.sleep(0.4)
        began = time.monotonic()
        server.start()
        assert server.wait(5) is True
        assert time.monotonic() - began >= 0.25
        assert env.calls == ["close"]

    def test_a_held_stream_does_not_keep_the_run_past_the_drain_timeout(self, tavrel_module, hooks):
        env = Env(tavrel_module)
        server = tavrel_module.PyEnvServer(env, options=fast(tavrel_module, drain_timeout_seconds=0.3))
        server.start()
        client = hooks.env_client(server.address())
        hooks.env_client_call(client, "reset")  # the Join stream is open from here on
        began = time.monotonic()
        server.shutdown()
        assert time.monotonic() - began < 3.0
        assert env.calls == ["reset", "close"]
        hooks.env_client_call(client, "drop")

    def test_the_serving_event_shows_the_bound_address(self, tavrel_module, capfd):
        server = tavrel_module.PyEnvServer(Env(tavrel_module), options=fast(tavrel_module, idle_timeout_seconds=0.1))
        server.serve()
        assert f"EnvService serving on {server.address()}" in capfd.readouterr().err


# ---- child processes


def child_env(**extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="info")
    env.update(extra)
    return env


PRELUDE = """
import sys, time
import numpy as np
from tavrel import _tavrel as t

class Env:
    def __init__(self):
        self.observation_space = t.box_space_spec(-1.0, 1.0, [1])
        self.action_space = t.box_space_spec(-1.0, 1.0, [1])
        self.server = None
    def reset(self, seed=None, options=None):
        return np.zeros(1, np.float32), {}
    def step(self, action):
        self.server.shutdown()
        return np.zeros(1, np.float32), 0.0, False, False, {}
    def close(self):
        print("closed", flush=True)
"""


def run_child(body, timeout=60, **extra):
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=child_env(**extra),
                          capture_output=True, text=True, timeout=timeout)


# Ctrl+C as in a terminal: a suite started in the background of a shell
# without job control hands its children SIGINT ignored, and Python then
# installs no KeyboardInterrupt handler of its own.
CTRL_C_AS_IN_A_TERMINAL = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
"""


class ChildProcess:
    """A child whose stderr lines are read as they come."""

    def __init__(self, body, **extra):
        self.process = subprocess.Popen([sys.executable, "-c", CTRL_C_AS_IN_A_TERMINAL + PRELUDE + textwrap.dedent(body)],
                                        env=child_env(**extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.put(line)

    # The timeouts only keep a hang from stalling the suite: a child with
    # the sanitizers' module on a loaded machine has taken over 20 s to
    # start serving.
    def wait_for(self, text, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            self.seen.append(line)
            if text in line:
                return line
        raise AssertionError(f"{text!r} not seen in {''.join(self.seen)}")

    def finish(self, timeout=120):
        stdout, _ = self.process.communicate(timeout=timeout)
        return self.process.returncode, stdout


@pytest.mark.parametrize("switch, logged", [("1", True), ("True", False)])
def test_the_profiling_notice_names_the_env_server(switch, logged):
    done = run_child("t.PyEnvServer(Env()).shutdown()", TAVREL_PROFILE_PHASES=switch)
    assert done.returncode == 0, done.stderr
    notices = [line for line in done.stderr.splitlines() if "Tavrel profiling enabled" in line]
    assert bool(notices) == logged
    if logged:
        assert "env_server" in notices[0]


def test_ctrl_c_during_serve_stops_it_and_python_gets_ctrl_c_back():
    child = ChildProcess("""
        s = t.PyEnvServer(Env())
        s.serve()
        print("after serve", flush=True)
        try:
            print("after serve", file=sys.stderr, flush=True)
            time.sleep(30)
        except KeyboardInterrupt:
            print("keyboard interrupt", flush=True)
    """)
    child.wait_for("EnvService serving on")
    child.process.send_signal(signal.SIGINT)
    line = child.wait_for("shutdown requested via Ctrl+C")
    assert str(child.process.pid) in line
    child.wait_for("after serve")
    child.process.send_signal(signal.SIGINT)
    code, stdout = child.finish()
    assert code == 0
    assert stdout.splitlines() == ["closed", "after serve", "keyboard interrupt"]


def test_ctrl_c_during_a_background_wait_raises_keyboard_interrupt():
    child = ChildProcess("""
        s = t.PyEnvServer(Env(), options=t.ServeOptions(drain_timeout_seconds=1.0))
        s.start()
        try:
            print("waiting", file=sys.stderr, flush=True)
            s.wait()
        except KeyboardInterrupt:
            print("keyboard interrupt", flush=True)
        s.shutdown()
    """)
    # Sent once the child is inside the try, however slowly it got there;
    # the pause lets it reach the wait itself.
    child.wait_for("waiting")
    time.sleep(0.5)
    child.process.send_signal(signal.SIGINT)
    code, stdout = child.finish()
    assert code == 0
    assert stdout.splitlines() == ["keyboard interrupt", "closed"]


def test_a_script_that_starts_a_server_and_ends_closes_it():
    done = run_child("""
        s = t.PyEnvServer(Env(), options=t.ServeOptions(drain_timeout_seconds=1.0))
        s.start()
        print("started", flush=True)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["started", "closed"]


def test_a_step_that_shuts_its_own_server_down_does_not_hang():
    done = run_child("""
        import importlib.util
        spec = importlib.util.spec_from_file_location("tavrel._testing", t.__file__)
        hooks = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(hooks)
        env = Env()
        s = t.PyEnvServer(env, options=t.ServeOptions(drain_timeout_seconds=1.0))
        env.server = s
        s.start()
        client = hooks.env_client(s.address())
        hooks.env_client_call(client, "reset")
        array = np.zeros(1, np.float32)
        out = hooks.env_client_call(client, "step", [("box", hooks.Tensor(array.tobytes(), [1], "float32"))], 5.0)
        print("stepped", "rewards" in out, flush=True)
        print("waited", s.wait(10), flush=True)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:1] == ["stepped True"]
    assert "closed" in done.stdout and "waited True" in done.stdout


def test_a_python_step_past_the_requests_deadline_is_answered_as_timed_out():
    # The environment's step runs on the thread that serves the call, which
    # therefore cannot notice the deadline while the step holds it; the
    # overrun must still be seen once the step is over.
    done = run_child("""
        class Slow(Env):
            def step(self, action):
                time.sleep(0.6)
                return np.zeros(1, np.float32), 0.0, False, False, {}
        s = t.PyEnvServer(Slow(), options=t.ServeOptions(drain_timeout_seconds=1.0))
        s.start()
        client = t.PyEnvClient(s.address())
        client.reset()
        try:
            client.step(np.zeros(1, np.float32), timeout_seconds=0.2)
        except TimeoutError as e:
            print("client:", e, flush=True)
        # The next step waits for the late one's drain, then goes through.
        print("next:", client.step(np.zeros(1, np.float32), timeout_seconds=10)[1], flush=True)
        client.close()
        s.shutdown()
    """, TAVREL_LOG="warn")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:2] == ["client: remote environment call timed out after 0.200s", "next: 0.0"]
    assert "env.step exceeded 200ms deadline; draining the in-flight operation" in done.stderr
    assert "env.step completed after its deadline; result discarded" in done.stderr
