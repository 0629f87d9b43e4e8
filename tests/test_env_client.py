"""The environment clients PyEnvClient and PyVectorEnvClient against served
Python environments (and the hooks' native fake): connecting and its
refusals, step and reset conversions, deadlines and signals during a call,
one call at a time, render and the frame decoding, close and shutdown, and
what only a child process shows (the close warning, the profiling phases)."""

import math
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
import uuid
import zlib
from contextlib import contextmanager

import numpy as np
import pytest

from recording_calls import logged_deep_frame, raising_three_deep

UUID_TEXT = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


class Env:
    """A single environment: step n returns the observation [n, n], ends the
    episode every `episode_length` steps, and can be slowed or made to raise."""

    def __init__(self, t, episode_length=1000, observation=None):
        self.observation_space = t.box_space_spec(-10.0, 10.0, [2])
        self.action_space = t.box_space_spec(-1.0, 1.0, [1])
        self.render_mode = "rgb_array"
        self.episode_length = episode_length
        self.steps = 0
        self.resets = []
        self.actions = []
        self.delay = 0.0
        self.raise_next = None
        self.observation = observation
        self.frame = None

    def reset(self, seed=None, options=None):
        self.resets.append((seed, options))
        return np.zeros(2, np.float32), {"from_env": "reset"}

    def step(self, action):
        self.actions.append(np.asarray(action).copy())
        if self.raise_next is not None:
            error, self.raise_next = self.raise_next, None
            raise error
        self.steps += 1
        if self.delay:
            time.sleep(self.delay)
        observation = self.observation if self.observation is not None else np.full(2, self.steps, np.float32)
        done = self.steps % self.episode_length == 0
        return observation, 0.5, done, False, {"from_env": self.steps}

    def render(self):
        return self.frame

    def close(self):
        pass


class VectorEnv:
    """Four lanes; the lanes listed in `ending` terminate on step `end_at`."""

    def __init__(self, t, lanes=4, end_at=None, ending=()):
        self.num_envs = lanes
        self.observation_space = t.box_space_spec(-10.0, 10.0, [2])
        self.action_space = t.box_space_spec(-1.0, 1.0, [2])
        self.render_mode = "rgb_array"
        self.metadata = {"autoreset_mode": "NextStep"}
        self.end_at = end_at
        self.ending = ending
        self.steps = 0
        self.resets = []

    def reset(self, seed=None, options=None):
        self.resets.append((seed, options))
        return np.zeros((self.num_envs, 2), np.float32), {}

    def step(self, actions):
        self.steps += 1
        terminated = np.zeros(self.num_envs, bool)
        if self.steps == self.end_at:
            terminated[list(self.ending)] = True
        observations = np.stack([np.full(2, lane, np.float32) for lane in range(self.num_envs)])
        return observations, np.arange(self.num_envs, dtype=np.float64), terminated, np.zeros(self.num_envs, bool), {}

    def render(self):
        return np.full((4, 5, 3), 200, np.uint8)

    def close(self):
        pass


def zero_action():
    return np.zeros(1, np.float32)


class Served:
    """A started server and the clients of a test, which are closed before
    the server stops (as an owner closes its sessions first)."""

    def __init__(self, t, server):
        self.t = t
        self.server = server
        self.address = server.address()[len("tcp://"):]
        self.clients = []

    def client(self, vector=False, **timeouts):
        cls = self.t.PyVectorEnvClient if vector else self.t.PyEnvClient
        client = cls(self.address, **timeouts)
        self.clients.append(client)
        return client


@contextmanager
def served(t, env, vector=False, **options):
    options.setdefault("drain_timeout_seconds", 1.0)
    options.setdefault("close_timeout_seconds", 3.0)
    server_class = t.PyVectorEnvServer if vector else t.PyEnvServer
    server = server_class(env, options=t.ServeOptions(**options))
    server.start()
    run = Served(t, server)
    try:
        yield run
    finally:
        for client in run.clients:
            try:
                client.close()
            except (ConnectionError, TimeoutError):
                pass
        server.shutdown()


@pytest.fixture
def single(tavrel_module):
    """(env, client) over a started PyEnvServer."""
    env = Env(tavrel_module)
    with served(tavrel_module, env) as run:
        yield env, run.client()


# ---- connecting


class TestConnect:
    def test_a_connected_client_reports_its_endpoint_identity_and_contract(self, tavrel_module, fake_gym):
        env = Env(tavrel_module)
        with served(tavrel_module, env) as run:
            first = run.client()
            second = run.client()
            assert first.address() == f"tcp://{run.address}"
            assert UUID_TEXT.fullmatch(first.env_id()) and UUID_TEXT.fullmatch(second.env_id())
            assert first.env_id() != second.env_id()
            contracts = first.handshake(), first.handshake()
            assert contracts[0] is not contracts[1]
            assert contracts[0].num_envs == contracts[1].num_envs == 1
            spaces = first.observation_space(), first.observation_space()
            assert spaces[0] is not spaces[1]
            assert isinstance(spaces[0], fake_gym.spaces.Box) and tuple(spaces[0].shape) == (2,)
            assert isinstance(first.action_space(), fake_gym.spaces.Box)
            assert "UUIDv7" in type(first).__dict__["env_id"].__doc__
            assert env.steps == 0

    def test_each_class_refuses_an_endpoint_of_the_other_lane_count(self, tavrel_module):
        with served(tavrel_module, VectorEnv(tavrel_module), vector=True) as run:
            with pytest.raises(ValueError) as refused:
                run.client()
            assert str(refused.value) == (f"Endpoint tcp://{run.address} serves 4 environments. "
                                          "Use RemoteVectorEnv instead.")
        with served(tavrel_module, Env(tavrel_module)) as run:
            with pytest.raises(ValueError) as refused:
                run.client(vector=True)
            assert str(refused.value) == "RemoteVectorEnv requires an endpoint with num_envs >= 2"

    def test_a_peer_that_never_answers_ends_the_connect_at_its_timeout(self, tavrel_module):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            started = time.monotonic()
            with pytest.raises(TimeoutError) as refused:
                tavrel_module.PyEnvClient("127.0.0.1:%d" % listener.getsockname()[1], connect_timeout_seconds=0.25)
            assert str(refused.value) == "remote environment connect timed out after 0.250s"
            assert time.monotonic() - started < 3.0

    def test_bad_and_unreachable_addresses(self, tavrel_module):
        with pytest.raises(ValueError, match=r"^invalid address: "):
            tavrel_module.PyEnvClient("")
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        with pytest.raises(ConnectionError) as refused:
            tavrel_module.PyEnvClient(f"127.0.0.1:{port}", connect_timeout_seconds=5.0)
        # The address and the operating system's reason, not a bare "transport error".
        assert str(refused.value) == f"could not reach tcp://127.0.0.1:{port}: Connection refused"

    @pytest.mark.parametrize("value", [-1.0, math.nan, math.inf, 2.0 ** 64])
    @pytest.mark.parametrize("name", ["request_timeout_seconds", "connect_timeout_seconds"])
    def test_a_timeout_outside_the_rule_is_refused_before_connecting(self, tavrel_module, name, value):
        with pytest.raises(ValueError) as refused:
            tavrel_module.PyEnvClient("127.0.0.1:1", **{name: value})
        assert str(refused.value) == f"{name} must be a non-negative finite float or None"

    @pytest.mark.parametrize("cls", ["PyEnvClient", "PyVectorEnvClient"])
    def test_the_address_is_required(self, tavrel_module, cls):
        with pytest.raises(TypeError) as refused:
            getattr(tavrel_module, cls)()
        assert str(refused.value) == f"{cls}.__new__() missing 1 required positional argument: 'address'"
        assert getattr(tavrel_module, cls).__text_signature__ == (
            "(address, *, connect_timeout_seconds=None, request_timeout_seconds=None)")


# ---- step and reset


class TestStepAndReset:
    def test_reset_hands_seed_and_options_and_adds_the_episode_ids(self, tavrel_module, single):
        env, client = single
        observation, info = client.reset(seeds=[42], options={"k": 1})
        assert env.resets == [(42, {"k": 1})]
        assert isinstance(observation, tavrel_module.Tensor) and np.asarray(observation).tolist() == [0.0, 0.0]
        assert info["from_env"] == "reset"
        assert len(info["episode_ids"]) == 1 and UUID_TEXT.fullmatch(info["episode_ids"][0])
        client.reset()
        assert env.resets[-1] == (None, None)

    def test_seeds_of_two_to_the_63_and_above_reach_the_environment_unsigned(self, tavrel_module, single):
        env, client = single
        for seed in (2 ** 63, 2 ** 64 - 1):
            client.reset(seeds=[seed])
        assert [seed for seed, _ in env.resets] == [2 ** 63, 2 ** 64 - 1]

    def test_seeds_must_be_a_sequence_of_integers(self, tavrel_module, single):
        env, client = single
        for seeds, error in [("42", TypeError), ([1.5], TypeError)]:
            with pytest.raises(error) as refused:
                client.reset(seeds=seeds)
            assert any("seeds" in note for note in getattr(refused.value, "__notes__", [])), refused.value
        assert env.resets == []

    @pytest.mark.parametrize("vector", [False, True])
    @pytest.mark.parametrize("seed", [-3, -(2 ** 63), 2 ** 64])
    def test_a_seed_out_of_range_is_refused_before_anything_is_sent(self, tavrel_module, vector, seed):
        env = VectorEnv(tavrel_module) if vector else Env(tavrel_module)
        with served(tavrel_module, env, vector=vector) as run:
            client = run.client(vector)
            seeds = [1, seed, 2, 3] if vector else [seed]
            with pytest.raises(ValueError) as refused:
                client.reset(seeds=seeds)
            assert str(refused.value) == seed_refusal(seed)
            assert refused.value.__notes__ == ["while processing 'seeds'"]
            assert env.resets == []
            # The session was never opened: the client goes on as new.
            client.reset(seeds=[0] * (4 if vector else 1))
            assert len(env.resets) == 1

    def test_a_step_converts_both_ways_and_marks_the_end_of_an_episode(self, tavrel_module):
        env = Env(tavrel_module, episode_length=2)
        with served(tavrel_module, env) as run:
            client = run.client()
            client.reset()
            first = client.step(np.asarray([0.25], np.float32))
            observation, reward, terminated, truncated, info = first
            assert isinstance(observation, tavrel_module.Tensor)
            assert np.asarray(observation).tolist() == [1.0, 1.0]
            assert (type(reward), type(terminated), type(truncated)) == (float, bool, bool)
            assert (reward, terminated, truncated) == (0.5, False, False)
            assert "completed_episodes" not in info and info["from_env"] == 1
            assert env.actions[-1].tolist() == [0.25]
            ending = client.step(zero_action())
            assert ending[2] is True and ending[4]["completed_episodes"] == 1
            assert ending[4]["from_env"] == 2 and len(ending[4]["episode_ids"]) == 1

    def test_keys_the_environment_set_are_never_overwritten(self, tavrel_module):
        class Owning(Env):
            def step(self, action):
                result = super().step(action)
                return result[:4] + ({"episode_ids": "mine", "completed_episodes": "mine too"},)

        with served(tavrel_module, Owning(tavrel_module, episode_length=1)) as run:
            client = run.client()
            client.reset()
            info = client.step(zero_action())[4]
            assert info == {"episode_ids": "mine", "completed_episodes": "mine too"}

    def test_an_environment_failure_is_raised_and_the_next_step_works(self, tavrel_module, single):
        env, client = single
        client.reset()
        env.raise_next = ValueError("bad action")
        with pytest.raises(tavrel_module.EnvironmentException) as failed:
            client.step(zero_action())
        assert str(failed.value) == "[INTERNAL] step failed: ValueError: bad action"
        assert np.asarray(client.step(zero_action())[0]).tolist() == [1.0, 1.0]

    def test_the_server_logs_where_a_failing_step_raised(self, tavrel_module, single, capfd):
        env, client = single
        client.reset()
        capfd.readouterr()
        env.step = raising_three_deep
        with pytest.raises(tavrel_module.EnvironmentException) as failed:
            client.step(zero_action())
        # The client's text stays the one-line form; the frames are the server's to log.
        assert str(failed.value) == "[INTERNAL] step failed: ValueError: bad action from deep_helper"
        logged = [line for line in capfd.readouterr().err.splitlines() if "environment call raised" in line]
        assert len(logged) == 1 and " ERROR " in logged[0] and "op=step" in logged[0]
        assert 'error="ValueError: bad action from deep_helper"' in logged[0]
        assert logged[0].index("in raising_three_deep") < logged[0].index("in middle_helper") < \
            logged[0].index(logged_deep_frame())
        assert logged[0].endswith('\\nValueError: bad action from deep_helper"')

    def test_a_runaway_recursion_logs_only_the_frames_nearest_the_raise(self, tavrel_module, single, capfd):
        env, client = single
        client.reset()
        capfd.readouterr()

        def descend(action):
            return descend(action)

        env.step = descend
        with pytest.raises(tavrel_module.EnvironmentException):
            client.step(zero_action())
        logged = [line for line in capfd.readouterr().err.splitlines() if "environment call raised" in line]
        assert len(logged) == 1 and re.search(r"\.\.\. \d+ earlier frames left out", logged[0])
        assert logged[0].count(", in descend") == 64

    def test_an_oversized_info_on_the_step_that_ends_an_episode_fails_that_step_only(self, tavrel_module):
        """The reply past the 256 MiB limit is answered by an error that
        carries the ended episode without its final info (which is the same
        270 MB, a single environment's final info being its last info)."""

        class Oversized(Env):
            def step(self, action):
                observation, reward, done, truncated, info = super().step(action)
                if self.steps == 2:
                    info = {"blob": b"\0" * 270_000_000}
                return observation, reward, done, truncated, info

        env = Oversized(tavrel_module, episode_length=2)
        with served(tavrel_module, env) as run:
            client = run.client()
            client.reset()
            client.step(zero_action())
            with pytest.raises(tavrel_module.EnvironmentException) as refused:
                client.step(zero_action())
            assert re.fullmatch(r"\[INTERNAL\] Error, encoded message length too large: found \d+ bytes, "
                                r"the limit is: 268435456 bytes", str(refused.value)), str(refused.value)
            # The session goes on, and the ended episode was counted then:
            # the next reset interrupts nothing.
            client.reset()
            info = client.step(zero_action())[4]
            assert "completed_episodes" not in info and info["from_env"] == 3
            client.close()

    def test_an_action_the_space_refuses_never_leaves_the_client(self, tavrel_module, single):
        env, client = single
        client.reset()
        with pytest.raises(ValueError):
            client.step(np.zeros(3, np.float32))
        assert env.actions == []

    def test_strict_policy_refuses_an_out_of_bounds_action_before_the_env(self, tavrel_module, monkeypatch):
        monkeypatch.setenv("TAVREL_VALIDATION_POLICY", "strict")
        env = Env(tavrel_module)
        with served(tavrel_module, env) as run:
            client = run.client()
            client.reset()
            with pytest.raises(ValueError) as refused:
                client.step(np.asarray([5.0], np.float32))
            assert str(refused.value) == ("[INVALID_ACTION] $: Box value at element 0 out of bounds: "
                                          "above high bound")
            assert env.actions == []

    def test_warn_policy_reports_an_out_of_bounds_observation_once(self, tavrel_module, monkeypatch):
        monkeypatch.setenv("TAVREL_VALIDATION_POLICY", "warn")
        env = Env(tavrel_module, observation=np.full(2, 50.0, np.float32))
        with served(tavrel_module, env) as run:
            client = run.client()
            client.reset()
            warned = client.step(zero_action())[4]["tavrel.conformance.warning"]
            assert len(warned) == 1
            assert set(warned[0]) == {"detail", "kind", "path"}
            assert (warned[0]["kind"], warned[0]["path"]) == ("observation", "$")
            assert "tavrel.conformance.warning" not in client.step(zero_action())[4]


# ---- deadlines and signals


class TestDeadlines:
    @pytest.mark.parametrize("timeout, text, longest", [(0.2, "0.200", 0.6), (0.05, "0.050", 0.45)])
    def test_a_call_past_its_deadline_raises_and_the_late_reply_is_dropped(self, tavrel_module, single, timeout,
                                                                           text, longest):
        env, client = single
        client.reset()
        env.delay = 1.0
        started = time.monotonic()
        with pytest.raises(TimeoutError) as expired:
            client.step(zero_action(), timeout_seconds=timeout)
        waited = time.monotonic() - started
        assert str(expired.value) == f"remote environment call timed out after {text}s"
        # Noticed on a tick: never before the first one, at most one late.
        assert 0.09 <= waited < longest
        env.delay = 0.0
        # Step 1 was abandoned; this one gets its own reply, step 2's.
        assert np.asarray(client.step(zero_action())[0]).tolist() == [2.0, 2.0]

    def test_a_zero_call_timeout_lifts_the_request_timeout(self, tavrel_module):
        env = Env(tavrel_module)
        with served(tavrel_module, env) as run:
            client = run.client(request_timeout_seconds=0.2)
            client.reset()
            env.delay = 0.6
            assert np.asarray(client.step(zero_action(), timeout_seconds=0)[0]).tolist() == [1.0, 1.0]
            with pytest.raises(TimeoutError, match=r"after 0\.200s$"):
                client.step(zero_action())

    @pytest.mark.parametrize("value", [-1, math.nan, math.inf])
    def test_a_bad_call_timeout_is_refused_before_sending(self, tavrel_module, single, value):
        env, client = single
        with pytest.raises(ValueError) as refused:
            client.step(zero_action(), timeout_seconds=value)
        assert str(refused.value) == "timeout_seconds must be a non-negative finite float or None"
        assert env.actions == []

    def test_ctrl_c_ends_a_long_call_on_the_main_thread(self, tavrel_module, single):
        env, client = single
        client.reset()
        env.delay = 1.5
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        try:
            threading.Timer(0.3, interrupt).start()
            with pytest.raises(KeyboardInterrupt):
                client.step(zero_action())
            # Judged from the signal, however late the timer ran: the wait
            # looks at signals every 100 ms, well before the 1.5 s step ends.
            assert time.monotonic() - sent[0] < 0.7
        finally:
            signal.signal(signal.SIGINT, previous)
        env.delay = 0.0
        assert np.asarray(client.step(zero_action())[0]).tolist() == [2.0, 2.0]

    def test_a_handler_that_returns_does_not_end_the_wait(self, tavrel_module, single):
        env, client = single
        client.reset()
        env.delay = 0.5
        handled = []
        previous = signal.signal(signal.SIGINT, lambda *_: handled.append(time.monotonic()))
        try:
            threading.Timer(0.15, os.kill, (os.getpid(), signal.SIGINT)).start()
            result = client.step(zero_action())
        finally:
            signal.signal(signal.SIGINT, previous)
        assert handled and np.asarray(result[0]).tolist() == [1.0, 1.0]


class TestOneCallAtATime:
    def test_a_second_call_is_refused_while_other_threads_run(self, tavrel_module, single):
        env, client = single
        client.reset()
        env.delay = 0.8
        ticks = []
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        counter = threading.Thread(target=count)
        stepping = threading.Thread(target=client.step, args=(zero_action(),))
        counter.start()
        stepping.start()
        time.sleep(0.3)
        try:
            with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
                client.step(zero_action())
            with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
                client.address()
            during = len(ticks)
        finally:
            stepping.join()
            stop.set()
            counter.join()
        assert during > 10
        assert client.address().startswith("tcp://") and env.steps == 1


# ---- render and frames


def png(pixels, color_type, bit_depth=8, palette=None, transparency=None, claimed=None):
    """A PNG of the given rows (filter 0), for the decode table; `claimed`
    (width, height) puts other dimensions in the header."""
    pixels = np.asarray(pixels)
    height, width = pixels.shape[:2]
    raw_width, raw_height = width, height
    if claimed is not None:
        width, height = claimed

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = pixels.astype(">u2" if bit_depth == 16 else np.uint8).reshape(raw_height, -1)
    rows = b"".join(b"\x00" + row.tobytes() for row in raw)
    body = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0))
    if palette is not None:
        body += chunk(b"PLTE", bytes(np.asarray(palette, np.uint8).ravel()))
    if transparency is not None:
        body += chunk(b"tRNS", bytes(transparency))
    return b"\x89PNG\r\n\x1a\n" + body + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


GRAY = np.arange(6, dtype=np.uint8).reshape(2, 3) * 40
RGB = np.arange(18, dtype=np.uint8).reshape(2, 3, 3) * 10
RGBA = np.arange(24, dtype=np.uint8).reshape(2, 3, 4) * 10
PALETTE = [[255, 0, 0], [0, 0, 255]]


@pytest.mark.parametrize("data, expected", [
    (png(GRAY, 0), GRAY),
    (png(RGB, 2), RGB),
    (png(RGBA, 4 + 2), RGBA),
    (png([[0, 1], [1, 0]], 3, palette=PALETTE), np.asarray(PALETTE, np.uint8)[[[0, 1], [1, 0]]]),
    (png(np.stack([GRAY, GRAY // 2], -1), 4), np.stack([GRAY, GRAY, GRAY, GRAY // 2], -1)),
    (png(RGB.astype(np.uint16) * 257, 2, 16), np.concatenate([RGB, np.full((2, 3, 1), 255, np.uint8)], -1)),
], ids=["gray", "rgb", "rgba", "palette", "gray-alpha", "rgb16"])
def test_frames_decode_to_uint8_tensors_of_their_pixel_layout(hooks, data, expected):
    tensor = hooks.frame_png_to_tensor(data)
    assert tensor.dtype == "uint8"
    assert np.array_equal(np.asarray(tensor), expected)


def test_frames_that_do_not_decode_are_refused_without_allocating(hooks):
    with pytest.raises(RuntimeError) as garbage:
        hooks.frame_png_to_tensor(b"not a png at all")
    assert str(garbage.value) == "unsupported image format; expected PNG or JPEG"
    # A header claiming 100000 x 100000 RGBA pixels: refused by the decoder's
    # limit before any pixel buffer exists.
    with pytest.raises(RuntimeError) as huge:
        hooks.frame_png_to_tensor(png(RGBA, 6, claimed=(100000, 100000)))
    assert str(huge.value) == "image of 100000x100000x4 exceeds the 1073741824-byte buffer limit"


class TestRender:
    def test_a_channels_first_frame_comes_back_channels_last(self, tavrel_module, single):
        env, client = single
        env.frame = np.random.default_rng(3).integers(0, 255, (3, 5, 6), dtype=np.uint8)
        frame = client.render()
        assert isinstance(frame, tavrel_module.Tensor)
        assert np.array_equal(np.asarray(frame), env.frame.transpose(1, 2, 0))
        env.frame = None
        assert client.render() is None

    def test_a_single_server_refuses_another_lane(self, tavrel_module, single):
        _, client = single
        with pytest.raises(ValueError) as refused:
            client.render(env_index=1)
        assert str(refused.value) == "[INVALID_ACTION] single-env render only supports env_index 0, got 1"
        with pytest.raises(OverflowError):
            client.render(env_index=-1)


# ---- close and shutdown


class TestCloseAndShutdown:
    def test_after_close_the_session_is_gone(self, tavrel_module, single):
        _, client = single
        client.reset()
        assert client.close() is None
        with pytest.raises(ConnectionError):
            client.step(zero_action())
        assert client.address().startswith("tcp://") and client.handshake().num_envs == 1

    def test_a_refused_shutdown_leaves_the_session_and_an_accepted_one_stops_the_server(self, tavrel_module):
        env = Env(tavrel_module)
        with served(tavrel_module, env) as run:
            client = run.client()
            client.reset()
            assert client.shutdown() is False
            client.step(zero_action())
        env = Env(tavrel_module)
        with served(tavrel_module, env, allow_remote_shutdown=True) as run:
            client = run.client()
            assert client.shutdown(reason="done here") is True
            assert run.server.wait(5) is True
            with pytest.raises(ConnectionError):
                client.step(zero_action())


def seed_refusal(seed):
    """The one refusal of a seed out of range, by every entry that takes seeds."""
    return f"seed {seed} is out of range: a seed is an integer from 0 to 18446744073709551615"


def child_env(**extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="info")
    env.update(extra)
    return env


CHILD_PRELUDE = """
import time
import numpy as np
from tavrel import _tavrel as t

class Env:
    if {lanes} > 1:
        num_envs = {lanes}
    def __init__(self):
        self.observation_space = t.box_space_spec(-1.0, 1.0, [1])
        self.action_space = t.box_space_spec(-1.0, 1.0, [1])
        self.render_mode = "rgb_array"
        self.delay = 0.0
    lanes = {lanes}
    def _lanes(self, value):
        return np.full((self.lanes, 1) if self.lanes > 1 else 1, value, np.float32)
    def reset(self, seed=None, options=None):
        return self._lanes(0.0), {{}}
    def step(self, action):
        time.sleep(self.delay)
        flags = np.zeros(self.lanes, bool) if self.lanes > 1 else False
        return self._lanes(0.5), self._lanes(0.0).ravel() if self.lanes > 1 else 0.0, flags, flags, {{}}
    def render(self):
        return np.zeros((2, 2, 3), np.uint8)
    def close(self):
        pass
"""


def run_child(body, lanes=1, **extra):
    script = CHILD_PRELUDE.format(lanes=lanes) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], env=child_env(**extra), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done


def summaries(stderr):
    """{phase: {field: value}} of the profiling summary lines."""
    found = {}
    for line in stderr.splitlines():
        if "profiling summary" in line:
            fields = dict(re.findall(r"(\w+)=(\S+)", line.split("profiling summary", 1)[1]))
            found.setdefault(fields["phase"], []).append(fields)
    return found


def test_a_close_behind_an_overrunning_step_warns_and_detaches():
    done = run_child("""
        env = Env()
        server = t.PyEnvServer(env, options=t.ServeOptions(drain_timeout_seconds=1.0, close_timeout_seconds=3.0))
        server.start()
        client = t.PyEnvClient(server.address(), request_timeout_seconds=0.3)
        client.reset()
        env.delay = 1.2
        try:
            client.step(np.zeros(1, np.float32))
        except TimeoutError:
            pass
        started = time.monotonic()
        print("closed", client.close(), time.monotonic() - started < 1.0)
        try:
            client.step(np.zeros(1, np.float32))
        except ConnectionError:
            print("step after close refused")
        server.shutdown()
    """)
    assert "closed None True" in done.stdout and "step after close refused" in done.stdout
    warned = [line for line in done.stderr.splitlines() if "detaching the session locally" in line]
    assert len(warned) == 1 and " WARN " in warned[0] and "_tavrel::client" in warned[0]
    assert ("close timed out behind an in-flight server operation;" + " " * 22 +
            "detaching the session locally") in warned[0]


def test_profiling_records_the_step_phases_and_reports_once_at_the_first_close():
    done = run_child("""
        server = t.PyEnvServer(Env())
        server.start()
        client = t.PyEnvClient(server.address())
        client.reset()
        for _ in range(3):
            client.step(np.zeros(1, np.float32))
        client.render()
        client.close()
        try:
            client.close()
        except ConnectionError:
            print("second close refused")
        server.shutdown()
    """, TAVREL_PROFILE="yes")
    assert "second close refused" in done.stdout
    before_first_close = done.stderr.split("profiling summary", 1)[0]
    assert "Tavrel profiling enabled" in before_first_close and "env_client" in before_first_close
    phases = {phase: rows for phase, rows in summaries(done.stderr).items()
              if rows[0].get("process_role") == "env_client"}
    assert set(phases) >= {"client.connect", "client.reset.total", "client.reset.rpc", "client.step.total",
                           "client.step.rpc", "client.render.rpc"}
    assert all(len(rows) == 1 for rows in phases.values())
    assert phases["client.step.total"][0]["count"] == phases["client.step.rpc"][0]["count"] == "3"
    assert phases["client.step.total"][0]["total_bytes"] == phases["client.step.rpc"][0]["total_bytes"] != "0"


def test_the_vector_client_records_only_render():
    done = run_child("""
        server = t.PyVectorEnvServer(Env())
        server.start()
        client = t.PyVectorEnvClient(server.address())
        client.reset()
        client.step(np.zeros((4, 1), np.float32))
        client.render()
        client.close()
        server.shutdown()
    """, lanes=4, TAVREL_PROFILE="yes")
    phases = {phase for phase, rows in summaries(done.stderr).items()
              if rows[0].get("process_role") == "vector_env_client"}
    assert phases == {"client.connect", "client.render.rpc"}


# ---- the vector client


class ScalarBoxEnv:
    """Observations and actions in Box spaces of shape (), lanes > 1 for the
    vectorized form."""

    def __init__(self, fake_gym, lanes=1):
        Box = fake_gym.spaces.Box
        self.observation_space = Box(0.0, 10.0, shape=())
        self.action_space = Box(-1.0, 1.0, shape=())
        self.lanes = lanes
        self.actions = []
        if lanes > 1:
            self.num_envs = lanes
            self.single_observation_space = self.observation_space
            self.single_action_space = self.action_space

    def _obs(self, value):
        return np.full(self.lanes, value, np.float32) if self.lanes > 1 else np.float32(value)

    def reset(self, seed=None, options=None):
        return self._obs(1.0), {}

    def step(self, action):
        self.actions.append(np.asarray(action).tolist())
        reward = np.zeros(self.lanes) if self.lanes > 1 else 0.0
        done = np.zeros(self.lanes, bool) if self.lanes > 1 else False
        return self._obs(2.0), reward, done, done, {}

    def close(self):
        pass


@pytest.mark.parametrize("lanes", [1, 3], ids=["single", "vector"])
def test_a_scalar_box_environment_is_served_and_stepped(tavrel_module, fake_gym, lanes):
    env = ScalarBoxEnv(fake_gym, lanes)
    with served(tavrel_module, env, vector=lanes > 1) as run:
        client = run.client(vector=lanes > 1)
        assert tuple(client.observation_space().shape) == ()
        assert tuple(client.handshake().action_space.shape) == ()
        observation, _ = client.reset()
        action = np.full(lanes, 0.5, np.float32) if lanes > 1 else np.float32(0.5)
        stepped = client.step(action)
        expected_shape = (lanes,) if lanes > 1 else ()
        assert tuple(observation.shape) == tuple(stepped[0].shape) == expected_shape
        assert np.asarray(stepped[0]).tolist() == ([2.0] * lanes if lanes > 1 else 2.0)
    assert env.actions == [[0.5] * lanes if lanes > 1 else 0.5]


class TestVectorClient:
    def test_batched_step_and_reset(self, tavrel_module):
        env = VectorEnv(tavrel_module, end_at=2, ending=(1, 3))
        with served(tavrel_module, env, vector=True) as run:
            client = run.client(vector=True)
            assert client.num_envs() == 4
            observations, info = client.reset(seeds=[7, 8, 9, 10])
            assert env.resets[-1][0] == [7, 8, 9, 10]
            assert np.asarray(observations).shape == (4, 2) and len(info["episode_ids"]) == 4
            assert "completed_episodes" not in info
            observations, rewards, terminated, truncated, info = client.step(np.zeros((4, 2), np.float32))
            assert all(isinstance(x, tavrel_module.Tensor) for x in (observations, rewards, terminated, truncated))
            assert np.asarray(observations).tolist() == [[lane, lane] for lane in range(4)]
            assert (rewards.dtype, np.asarray(rewards).tolist()) == ("float64", [0.0, 1.0, 2.0, 3.0])
            assert (terminated.dtype, tuple(terminated.shape)) == ("bool", (4,))
            assert (truncated.dtype, np.asarray(truncated).tolist()) == ("bool", [False] * 4)
            assert info["completed_episodes"] == 0 and len(info["episode_ids"]) == 4
            _, _, terminated, _, info = client.step(np.zeros((4, 2), np.float32))
            assert np.asarray(terminated).tolist() == [False, True, False, True]
            assert info["completed_episodes"] == 2

    def test_a_batch_of_the_wrong_lane_count_is_refused_before_sending(self, tavrel_module):
        env = VectorEnv(tavrel_module)
        with served(tavrel_module, env, vector=True) as run:
            client = run.client(vector=True)
            client.reset()
            with pytest.raises(ValueError) as refused:
                client.step(np.zeros((3, 2), np.float32))
            assert str(refused.value) == "expected 4 batched values, got 3"
            assert env.steps == 0

    def test_a_gymnasium_vector_environment_renders_each_lane_its_own_frame(self, tavrel_module, fake_gym):
        env = choice_vector_env(fake_gym)
        with served(tavrel_module, env, vector=True) as run:
            client = run.client(vector=True)
            for lane in (1, 0, 2):
                assert np.array_equal(np.asarray(client.render(lane)), env.envs[lane].render())
            with pytest.raises(tavrel_module.EnvironmentException) as refused:
                client.render(3)
            assert str(refused.value) == ("[INTERNAL] render failed: ValueError: "
                                          "render returned 3 frames, none for env_index 3")

    def test_a_list_of_lane_frames_is_one_per_lane_but_a_list_of_rows_one_frame(self, tavrel_module):
        env = VectorEnv(tavrel_module, lanes=2)
        with served(tavrel_module, env, vector=True) as run:
            client = run.client(vector=True)
            env.render = lambda: [np.full((2, 2), 9, np.uint8), None]
            assert np.asarray(client.render(0)).tolist() == [[9, 9], [9, 9]]
            assert client.render(1) is None
            env.render = lambda: [[1, 2], [3, 4]]
            assert np.asarray(client.render(1)).tolist() == [[1, 2], [3, 4]]

    def test_render_of_a_lane(self, tavrel_module, hooks):
        with served(tavrel_module, VectorEnv(tavrel_module), vector=True) as run:
            frame = run.client(vector=True).render(env_index=1)
            assert np.array_equal(np.asarray(frame), np.full((4, 5, 3), 200, np.uint8))
        lane_frames = [png(np.full((2, 3, 3), 10 * lane, np.uint8), 2) for lane in range(4)]
        space = tavrel_module.box_space_spec(-1.0, 1.0, [2])
        address, stop = hooks.serve_fake_env(space, space, np.zeros(2, np.float32), lanes=4, frames=lane_frames)
        try:
            client = tavrel_module.PyVectorEnvClient(address)
            assert np.array_equal(np.asarray(client.render(env_index=1)), np.full((2, 3, 3), 10, np.uint8))
            assert np.array_equal(np.asarray(client.render(env_index=3)), np.full((2, 3, 3), 30, np.uint8))
            client.close()
        finally:
            stop()


class ChoiceEnv:
    """A Gymnasium environment over MultiDiscrete([3, 4], start=[1, -2],
    dtype=np.int32) observations and actions: reset draws from its own
    observation space seeded with the reset's seed, step observes the action
    it was given (and keeps it); lane `lane` renders a frame filled with
    40 * (lane + 1)."""

    def __init__(self, gym, lane=0):
        self.observation_space = gym.spaces.MultiDiscrete([3, 4], start=[1, -2], dtype=np.int32)
        self.action_space = gym.spaces.MultiDiscrete([3, 4], start=[1, -2], dtype=np.int32)
        self.render_mode = "rgb_array"
        self.metadata = {}
        self.lane = lane
        self.actions = []

    def reset(self, seed=None, options=None):
        self.observation_space.seed(seed)
        return self.observation_space.sample(), {}

    def step(self, action):
        self.actions.append(action)
        return np.array(action, copy=True), 1.0, False, False, {}

    def render(self):
        return np.full((4, 5, 3), 40 * (self.lane + 1), np.uint8)

    def close(self):
        pass


def choice_vector_env(gym, lanes=3):
    return gym.vector.SyncVectorEnv([lambda lane=lane: ChoiceEnv(gym, lane) for lane in range(lanes)])


class TestMultiDiscreteWithStart:
    """Values of a MultiDiscrete with start and an int32 dtype pass as the
    environment would see them locally: the same observations, actions that
    its own space holds, kept int32."""

    def test_a_single_environment(self, tavrel_module, fake_gym):
        env, local = ChoiceEnv(fake_gym), ChoiceEnv(fake_gym)
        with served(tavrel_module, env) as run:
            client = run.client()
            for space in (client.observation_space(), client.action_space()):
                assert isinstance(space, fake_gym.spaces.MultiDiscrete) and space.dtype == np.int32
                assert space.nvec.tolist() == [3, 4] and space.start.tolist() == [1, -2]
            sampler = client.action_space()
            sampler.seed(11)
            actions = [sampler.sample() for _ in range(20)] + [np.array([3, -2], np.int32)]
            assert all(local.action_space.contains(action) for action in actions)
            observation, _ = client.reset(seeds=[5])
            assert np.array_equal(np.asarray(observation), local.reset(seed=5)[0])
            for action in actions:
                observation = client.step(action)[0]
                assert np.asarray(observation).dtype == np.int32
                assert np.array_equal(np.asarray(observation), local.step(action)[0])
            assert all(got.dtype == np.int32 and local.action_space.contains(got) for got in env.actions)
            assert [got.tolist() for got in env.actions] == [action.tolist() for action in actions]

    def test_a_gymnasium_vector_environment(self, tavrel_module, fake_gym):
        env, local = choice_vector_env(fake_gym), choice_vector_env(fake_gym)
        with served(tavrel_module, env, vector=True) as run:
            client = run.client(vector=True)
            space = client.action_space()
            assert (space.dtype, space.start.tolist()) == (np.int32, [1, -2])
            observations, _ = client.reset(seeds=[1, 2, 3])
            assert np.array_equal(np.asarray(observations), local.reset(seed=[1, 2, 3])[0])
            for step in range(5):
                actions = np.stack([space.sample() for _ in range(3)])
                observations = client.step(actions)[0]
                assert np.asarray(observations).dtype == np.int32
                assert np.array_equal(np.asarray(observations), local.step(actions)[0])
            for lane in env.envs:
                assert all(got.dtype == np.int32 and lane.action_space.contains(got) for got in lane.actions)


class InPlaceEnv:
    """Writes every observation into one preallocated uint8 array, as real
    environments do: step n fills lane i with n * 16 + i (lanes > 1) or the
    whole array with n."""

    def __init__(self, t, shape, lanes=1):
        self.observation_space = t.box_space_spec(0, 255, list(shape), "uint8")
        self.action_space = t.discrete_space_spec(2)
        self.lanes = lanes
        self.buffer = np.zeros(((lanes,) if lanes > 1 else ()) + tuple(shape), np.uint8)
        self.steps = 0
        if lanes > 1:
            self.num_envs = lanes
            self.metadata = {"autoreset_mode": "NextStep"}

    def fill(self):
        if self.lanes > 1:
            for lane in range(self.lanes):
                self.buffer[lane] = self.steps * 16 + lane
        else:
            self.buffer[...] = self.steps
        return self.buffer

    def reset(self, seed=None, options=None):
        return self.fill(), {}

    def step(self, action):
        self.steps += 1
        flags = np.zeros(self.lanes, bool) if self.lanes > 1 else False
        return self.fill(), np.zeros(self.lanes) if self.lanes > 1 else 0.0, flags, flags, {}

    def close(self):
        pass


@pytest.mark.parametrize(
    "shape, lanes",
    [((2, 3), 4), ((512, 512, 4), 4), ((8 << 20,), 1)],
    ids=["small lanes", "4 MiB of lanes", "8 MiB"],
)
def test_observations_written_in_place_arrive_as_they_were_returned(tavrel_module, shape, lanes):
    # The environment overwrites its array on the next step while the last
    # observation may still be on its way, and large ones are copied into
    # reused memory: every observation the client holds keeps its own values.
    env = InPlaceEnv(tavrel_module, shape, lanes)
    with served(tavrel_module, env, vector=lanes > 1) as run:
        client = run.client(vector=lanes > 1)
        held = [client.reset()[0]]
        for _ in range(3):
            held.append(client.step(np.ones(lanes, np.int64) if lanes > 1 else 1)[0])
        for step, observation in enumerate(held):
            array = np.asarray(observation)
            assert array.shape == env.buffer.shape and array.dtype == np.uint8
            if lanes > 1:
                for lane in range(lanes):
                    assert (array[lane] == step * 16 + lane).all(), (step, lane)
            else:
                assert (array == step).all(), step


def test_the_vector_cartpole_example_steps_through_the_python_client():
    script = os.path.join(os.path.dirname(__file__), "..", "examples", "cartpole_vector_server.py")
    done = subprocess.run([sys.executable, script, "4"], env=child_env(TAVREL_LOG="warn"), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    episodes = [line for line in done.stdout.splitlines() if line.startswith("episode ")]
    assert len(episodes) == 4
    assert re.search(r"^4 episodes, \d+ steps in [\d.]+ s: \d+ steps/s$", done.stdout, re.M)
    assert "environment closed: True" in done.stdout
