"""PyModel.run_local and run_local_for_episodes against Python environments
served on loopback: the result dict, the run options, failures and the close
hook, served routes, Ctrl+C, two runs at once, the profiler's summary, and
the main job's example."""

import inspect
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest

from recording_calls import DEEP_RAISE_LINE, JOINT_ENV_TAGS as ENV_TAGS, Recorder, raising, raising_three_deep

ROOT = Path(__file__).resolve().parent.parent
EPISODE_KEYS = ["index", "env_index", "seed", "steps", "reward", "terminated", "truncated", "success", "duration_s",
                "predict_ms", "step_ms"]
TELEMETRY_KEYS = ["op", "component", "metric", "unit", "count", "avg", "p50", "p95", "p99"]


class Env:
    """One lane, episodes of `length` steps; the last step's info says
    {"is_success": True}. Records resets and whether it was closed."""

    def __init__(self, t, length=3, observation_space=None, action_space=None, observe=None, delay=0.0):
        self.observation_space = observation_space or t.box_space_spec(-10.0, 10.0, [3], "float32")
        self.action_space = action_space or t.discrete_space_spec(2)
        self.length = length
        self.observe = observe or (lambda steps: np.full(3, steps, np.float32))
        self.delay = delay
        self.steps = 0
        self.resets = []
        self.actions = []
        self.closed = False

    def reset(self, seed=None, options=None):
        self.resets.append(seed)
        self.steps = 0
        return self.observe(0), {}

    def step(self, action):
        self.actions.append(action)
        if self.delay:
            time.sleep(self.delay)
        self.steps += 1
        done = self.steps >= self.length
        return self.observe(self.steps), 1.0, done, False, {"is_success": True} if done else {}

    def close(self):
        self.closed = True


@contextmanager
def served(t, env, vector=False):
    server_class = t.PyVectorEnvServer if vector else t.PyEnvServer
    server = server_class(env, options=t.ServeOptions(drain_timeout_seconds=1.0, close_timeout_seconds=3.0))
    server.start()
    try:
        yield server.address()
    finally:
        server.shutdown()


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def traceback_frames(tb):
    while tb is not None:
        yield tb.tb_frame, tb.tb_lineno
        tb = tb.tb_next


def run_error(call, kind=RuntimeError):
    with pytest.raises(kind) as caught:
        call()
    return str(caught.value)


class TestSignatures:
    def test_text_signatures_and_no_docstrings(self, t):
        assert t.PyModel.run_local.__text_signature__ == "($self, env_address, execution_horizon=1)"
        assert t.PyModel.run_local_for_episodes.__text_signature__ == (
            "($self, env_address, max_episodes, execution_horizon=1, seeds=None, max_episode_steps=None, "
            "max_episode_seconds=None, close_env=False)")
        assert t.PyModel.run_local.__doc__ is None and t.PyModel.run_local_for_episodes.__doc__ is None
        assert list(inspect.signature(t.PyModel(len).run_local_for_episodes).parameters)[:2] == \
            ["env_address", "max_episodes"]

    @pytest.mark.parametrize("kwargs, kind, name", [
        ({"env_address": 5, "max_episodes": 1}, TypeError, "env_address"),
        ({"env_address": "x", "max_episodes": -1}, OverflowError, "max_episodes"),
        ({"env_address": "x", "max_episodes": 1, "execution_horizon": 2 ** 32}, TypeError, "execution_horizon"),
        ({"env_address": "x", "max_episodes": 1, "seeds": "11"}, TypeError, "seeds"),
        ({"env_address": "x", "max_episodes": 1, "seeds": [1, -1]}, ValueError, "seeds"),
        ({"env_address": "x", "max_episodes": 1, "seeds": [2 ** 64]}, ValueError, "seeds"),
        ({"env_address": "x", "max_episodes": 1, "max_episode_steps": 1.5}, TypeError, "max_episode_steps"),
        ({"env_address": "x", "max_episodes": 1, "max_episode_seconds": "1"}, TypeError, "max_episode_seconds"),
        ({"env_address": "x", "max_episodes": 1, "close_env": 1}, TypeError, "close_env"),
    ])
    def test_arguments_are_refused_with_their_note_before_the_run(self, t, kwargs, kind, name):
        closed = Recorder()
        model = t.PyModel(len, on_close=closed)
        with pytest.raises(kind) as caught:
            model.run_local_for_episodes(**kwargs)
        assert caught.value.__notes__ == [f"while processing '{name}'"]
        assert closed.calls == []

    def test_the_first_failing_argument_in_signature_order_is_named(self, t):
        with pytest.raises(TypeError) as caught:
            t.PyModel(len).run_local_for_episodes("x", 1, seeds="11", close_env=1)
        assert caught.value.__notes__ == ["while processing 'seeds'"]
        with pytest.raises(TypeError) as caught:
            t.PyModel(len).run_local(7, execution_horizon="1")
        assert caught.value.__notes__ == ["while processing 'env_address'"]


class TestResult:
    def test_two_episodes_of_a_three_step_environment(self, t):
        env = Env(t)
        predict = Recorder(answer=1)
        with served(t, env) as address:
            result = t.PyModel(predict).run_local_for_episodes(address, 2)
        assert list(result) == ["episodes", "telemetry"]
        episodes, telemetry = result["episodes"], result["telemetry"]
        assert len(episodes) == 2
        for episode in episodes:
            assert list(episode) == EPISODE_KEYS
            assert episode["steps"] == 3 and episode["reward"] == 3.0 and episode["env_index"] == 0
            assert episode["terminated"] is True and episode["truncated"] is False
            assert episode["success"] is True and episode["seed"] is None
            assert type(episode["duration_s"]) is float and episode["duration_s"] >= 0.0
        assert [episode["index"] for episode in episodes] == [1, 2]
        for row in telemetry:
            assert list(row) == TELEMETRY_KEYS
            assert row["unit"] in ("ms", "bytes", "count") and type(row["count"]) is int
        means = {(row["op"], row["metric"]): row["avg"] for row in telemetry}
        for episode in episodes:
            assert episode["predict_ms"] == means[("model.predict", "rpc.total")]
            assert episode["step_ms"] == means[("env.step", "rpc.total")]
        # Without configure_fn the route is spec-less: the observation is
        # decoded into a Tensor and the context names the episode.
        assert len(predict.calls) == 6
        observation, context = predict.calls[0]
        assert type(observation) is t.Tensor and observation.shape == (3,)
        assert np.asarray(observation).tolist() == [0.0, 0.0, 0.0]
        assert list(context) == ["episode_id", "episode_seed"] and context["episode_id"] != ""
        assert [int(action) for action in env.actions] == [1] * 6

    def test_a_vector_environment_reports_each_lane(self, t):
        class Lanes:
            num_envs = 2
            metadata = {"autoreset_mode": "NextStep"}

            def __init__(self):
                self.single_observation_space = t.box_space_spec(-10.0, 10.0, [3], "float32")
                self.single_action_space = t.discrete_space_spec(2)
                self.steps = 0

            def reset(self, seed=None, options=None):
                return np.zeros((2, 3), np.float32), {}

            def step(self, actions):
                # Lane 0 ends every second step, lane 1 every third; the
                # step after an end only starts a lane over (reward 0).
                self.steps += 1
                terminated = np.array([self.steps % 2 == 0, self.steps % 3 == 0])
                restarting = np.array([self.steps % 2 == 1, self.steps % 3 == 1]) & (self.steps > 1)
                return (np.zeros((2, 3), np.float32), np.where(restarting, 0.0, 1.0), terminated,
                        np.zeros(2, bool), {})

            def close(self):
                pass

        predict = Recorder(answer=lambda obs, ctx: np.zeros(2, np.int64))
        with served(t, Lanes(), vector=True) as address:
            result = t.PyModel(predict).run_local_for_episodes(address, 3)
        assert len(result["episodes"]) == 3
        assert {episode["env_index"] for episode in result["episodes"]} == {0, 1}
        observation, context = predict.calls[0]
        assert observation.shape == (2, 3) and context == {"episode_id": "", "episode_seed": None}

    ROW = ("model.predict", "model", "rpc.total", 0, 4, 1.5, 1.0, 2.0, 3.0)

    @pytest.mark.parametrize("episode, expected", [
        ((7, 2, None, 5, 2.5, False, True, None, 1234),
         {"index": 7, "env_index": 2, "seed": None, "steps": 5, "reward": 2.5, "terminated": False,
          "truncated": True, "success": None, "duration_s": 1.234}),
        ((1, 0, 2 ** 64 - 1, 1, -1.0, True, False, False, 0),
         {"index": 1, "env_index": 0, "seed": 2 ** 64 - 1, "success": False, "duration_s": 0.0}),
        ((2, 0, 2 ** 63 - 1, 1, 0.0, True, False, True, 5),
         {"seed": 2 ** 63 - 1, "success": True, "duration_s": 0.005}),
    ])
    def test_episode_fields(self, hooks, episode, expected):
        (made,) = hooks.run_result([episode], [self.ROW])["episodes"]
        assert {key: made[key] for key in expected} == expected
        assert type(made["duration_s"]) is float and made["predict_ms"] == 1.5 and made["step_ms"] == 0.0

    @pytest.mark.parametrize("rows, predict_ms, step_ms", [
        ([], 0.0, 0.0),
        # Only rpc.total counts, and the first matching row wins.
        ([("model.predict", "model", "queue", 0, 1, 9.0, 0, 0, 0), ("model.predict", "model", "rpc.total", 0, 1, 2.0,
                                                                   0, 0, 0),
          ("model.predict", "model", "rpc.total", 0, 1, 3.0, 0, 0, 0), ("env.step", "env", "rpc.total", 0, 1, 4.0,
                                                                        0, 0, 0)], 2.0, 4.0),
        ([("env.reset", "env", "rpc.total", 0, 1, 5.0, 0, 0, 0)], 0.0, 0.0),
    ])
    def test_run_wide_means(self, hooks, rows, predict_ms, step_ms):
        episodes = [(i, 0, None, 1, 0.0, True, False, None, 0) for i in (1, 2)]
        made = hooks.run_result(episodes, rows)["episodes"]
        assert [(e["predict_ms"], e["step_ms"]) for e in made] == [(predict_ms, step_ms)] * 2

    def test_telemetry_rows_keep_their_order_and_units(self, hooks):
        rows = [("env.step", "env", "rpc.total", 0, 3, 1.0, 2.0, 3.0, 4.0),
                ("env.step", "env", "payload.bytes", 1, 3, 10.0, 11.0, 12.0, 13.0),
                ("runner.round", "runner", "lanes", 2, 2 ** 64 - 1, 0.5, 0.5, 0.5, 0.5)]
        made = hooks.run_result([], rows)
        assert made["episodes"] == []
        assert made["telemetry"] == [
            {"op": "env.step", "component": "env", "metric": "rpc.total", "unit": "ms", "count": 3, "avg": 1.0,
             "p50": 2.0, "p95": 3.0, "p99": 4.0},
            {"op": "env.step", "component": "env", "metric": "payload.bytes", "unit": "bytes", "count": 3,
             "avg": 10.0, "p50": 11.0, "p95": 12.0, "p99": 13.0},
            {"op": "runner.round", "component": "runner", "metric": "lanes", "unit": "count", "count": 2 ** 64 - 1,
             "avg": 0.5, "p50": 0.5, "p95": 0.5, "p99": 0.5},
        ]


class TestOptions:
    @pytest.mark.parametrize("seeds", [[11, 12], [0, 2 ** 63 - 1], [2 ** 63, 2 ** 64 - 1]])
    def test_seeds_reach_the_environment_and_the_episodes(self, t, seeds):
        env = Env(t)
        with served(t, env) as address:
            result = t.PyModel(lambda obs, ctx: 0).run_local_for_episodes(address, len(seeds), seeds=seeds)
        # The environment and the report both see the seeds as given.
        assert env.resets[:len(seeds)] == seeds
        assert [episode["seed"] for episode in result["episodes"]] == seeds

    @pytest.mark.parametrize("seed", [-3, -1, 2 ** 64])
    def test_a_seed_out_of_range_is_refused_before_anything_is_sent(self, t, seed):
        env = Env(t)
        closed = Recorder()
        with served(t, env) as address:
            with pytest.raises(ValueError) as refused:
                t.PyModel(lambda obs, ctx: 0, on_close=closed).run_local_for_episodes(address, 3, seeds=[5, seed, 6])
        assert str(refused.value) == (f"seed {seed} is out of range: a seed is an integer from 0 to "
                                      "18446744073709551615")
        assert refused.value.__notes__ == ["while processing 'seeds'"]
        assert env.resets == [] and closed.calls == []

    def test_the_context_carries_the_episode_seed(self, t):
        predict = Recorder(answer=0)
        with served(t, Env(t, length=2)) as address:
            t.PyModel(predict).run_local_for_episodes(address, 2, seeds=(3, 5))
        contexts = [ctx for _, ctx in predict.calls]
        assert [ctx["episode_seed"] for ctx in contexts] == [3, 3, 5, 5]
        # One id per episode, a new one with the next; a dict of its own for
        # every predict, so one the model keeps is never changed under it.
        ids = [ctx["episode_id"] for ctx in contexts]
        assert ids[0] == ids[1] != ids[2] == ids[3] and ids[0] != ""
        assert len({id(ctx) for ctx in contexts}) == 4

    @pytest.mark.parametrize("options, text", [
        ({"max_episodes": 0}, "runtime max_episodes must be greater than zero when set"),
        ({"max_episode_steps": 0}, "runtime max_episode_steps must be greater than zero when set"),
        ({"max_episode_steps": -1}, "runtime max_episode_steps must be greater than zero when set"),
        ({"max_episode_seconds": 0.0}, "runtime max_episode_seconds must be greater than zero when set"),
        ({"max_episode_seconds": -1.0}, "runtime max_episode_seconds must be greater than zero when set"),
    ])
    def test_limits_are_checked_by_the_run(self, t, options, text):
        options = {"max_episodes": 1, **options}
        closed = Recorder()
        env = Env(t)
        with served(t, env) as address:
            message = run_error(lambda: t.PyModel(len, on_close=closed).run_local_for_episodes(address, **options))
        assert text in message
        assert env.steps == 0 and closed.calls == [()]

    def test_a_step_limit_truncates_the_episodes(self, t):
        with served(t, Env(t, length=10)) as address:
            result = t.PyModel(lambda obs, ctx: 0).run_local_for_episodes(address, 2, max_episode_steps=2)
        assert [(e["steps"], e["truncated"], e["terminated"]) for e in result["episodes"]] == [(2, True, False)] * 2

    class EpisodeLog(Env):
        """Never ends an episode itself; keeps its own record of every
        episode it ran: [seed, steps]."""

        def __init__(self, t, delay=0.0):
            super().__init__(t, length=10 ** 9, delay=delay)
            self.episodes = []

        def reset(self, seed=None, options=None):
            self.episodes.append([seed, 0])
            return super().reset(seed, options)

        def step(self, action):
            self.episodes[-1][1] += 1
            return super().step(action)

    @pytest.mark.parametrize("limit", [{"max_episode_steps": 3}, {"max_episode_seconds": 0.1}])
    def test_each_runtime_truncated_episode_is_counted_once(self, t, limit):
        # The environment service reports the episode a reset cut short with
        # the next step; the run had already counted it as truncated.
        env = self.EpisodeLog(t, delay=0.0 if "max_episode_steps" in limit else 0.02)
        seeds = list(range(10, 16))
        with served(t, env) as address:
            result = t.PyModel(lambda obs, ctx: 0).run_local_for_episodes(address, 6, seeds=seeds, **limit)
        episodes = result["episodes"]
        assert [e["index"] for e in episodes] == [1, 2, 3, 4, 5, 6]
        assert [[e["seed"], e["steps"]] for e in episodes] == env.episodes
        assert [e["seed"] for e in episodes] == seeds
        assert all(e["truncated"] and not e["terminated"] for e in episodes)
        if "max_episode_steps" in limit:
            assert [e["steps"] for e in episodes] == [3] * 6

    @pytest.mark.parametrize("close_env", [True, False])
    def test_close_env_sends_the_close_request(self, t, capfd, close_env):
        # The environment service answers a close request by completing the
        # session's episodes ("client close"); the Python environment's own
        # close runs when its server shuts down.
        env = Env(t)
        with served(t, env) as address:
            t.PyModel(lambda obs, ctx: 0).run_local_for_episodes(address, 1, close_env=close_env)
            logged = capfd.readouterr().err
            assert env.closed is False
        assert ("active episodes: client close" in logged) is close_env


class TestFailures:
    def test_a_bad_address_fails_before_the_engine_is_built(self, t):
        closed = Recorder()
        model = t.PyModel(len, on_close=closed)
        for call in (lambda: model.run_local(""), lambda: model.run_local_for_episodes("unix:///tmp/x", 1)):
            assert run_error(call, ValueError).startswith("invalid address: ")
        assert closed.calls == []

    def test_nothing_listening_is_a_connection_error_and_the_engine_still_closes(self, t):
        closed = Recorder()
        with pytest.raises(ConnectionError):
            t.PyModel(len, on_close=closed).run_local_for_episodes(f"127.0.0.1:{closed_port()}", 1)
        assert closed.calls == [()]

    def test_a_failing_predict(self, t):
        closed = Recorder()
        with served(t, Env(t)) as address:
            text = run_error(lambda: t.PyModel(raising(ValueError("x")), on_close=closed)
                             .run_local_for_episodes(address, 1))
        assert "ValueError: x" in text
        assert closed.calls == [()]

    def test_a_failing_predict_is_the_cause_of_the_run_error(self, t):
        error = ValueError("x")
        with served(t, Env(t)) as address:
            with pytest.raises(RuntimeError) as caught:
                t.PyModel(raising(error)).run_local_for_episodes(address, 1)
        assert caught.value.__cause__ is error and caught.value.__suppress_context__

    def test_the_cause_keeps_the_frames_of_the_model_code(self, t):
        with served(t, Env(t)) as address:
            with pytest.raises(RuntimeError) as caught:
                t.PyModel(raising_three_deep).run_local_for_episodes(address, 1)
        cause = caught.value.__cause__
        assert isinstance(cause, ValueError) and str(cause) == "bad action from deep_helper"
        frames = [(frame.f_code.co_name, line) for frame, line in traceback_frames(cause.__traceback__)]
        assert [name for name, _ in frames][-3:] == ["raising_three_deep", "middle_helper", "deep_helper"]
        assert frames[-1][1] == DEEP_RAISE_LINE

    def test_a_run_error_of_its_own_has_no_cause(self, t):
        with pytest.raises(ConnectionError) as caught:
            t.PyModel(len).run_local_for_episodes(f"127.0.0.1:{closed_port()}", 1)
        assert caught.value.__cause__ is None
        with served(t, Env(t)) as address:
            with pytest.raises(RuntimeError) as caught:
                t.PyModel(len).run_local_for_episodes(address, 0)
        assert caught.value.__cause__ is None

    def test_a_failing_close_hook(self, t):
        with served(t, Env(t)) as address:
            after_good_run = run_error(lambda: t.PyModel(lambda obs, ctx: 0, on_close=raising(RuntimeError("m")))
                                       .run_local_for_episodes(address, 1))
            both = run_error(lambda: t.PyModel(raising(ValueError("x")), on_close=raising(RuntimeError("m")))
                             .run_local_for_episodes(address, 1))
        assert "RuntimeError: m" in after_good_run and "local model run failed" not in after_good_run
        assert both.startswith("local model run failed: ")
        run_part, close_part = both.split("; close hook failed: ")
        assert "ValueError: x" in run_part and "RuntimeError: m" in close_part

    def test_the_model_can_run_again_after_a_failure(self, t):
        env = Env(t)
        fail = [True]

        def predict(obs, ctx):
            if fail[0]:
                fail[0] = False
                raise ValueError("once")
            return 0

        model = t.PyModel(predict)
        with served(t, env) as address:
            with pytest.raises(RuntimeError):
                model.run_local_for_episodes(address, 1)
            assert len(model.run_local_for_episodes(address, 1)["episodes"]) == 1


MODEL_SPEC = json.dumps({
    "input": {"zeta": {"type": "custom", "transform": "pkg.mod:fn"},
              "state": {"type": "state", "components": ["proprio/joint_pos"]}},
    "output": {"components": [{"role": "action/joint_pos", "dim": 3}]},
})


class TestServedRoutes:
    @pytest.fixture
    def planned_env(self, t):
        box3 = t.box_space_spec(-1.0, 1.0, [3], "float32")
        observation_space = t.dict_space_spec({"joints": box3})
        env = Env(t, length=6, observation_space=observation_space, action_space=box3,
                  observe=lambda steps: {"joints": np.full(3, steps / 10, np.float32)})
        env.plan = t.adapters_resolve(ENV_TAGS, observation_space, box3, MODEL_SPEC)
        return env

    def configure(self, env, custom=len):
        return Recorder(answer=lambda contract: {"plan": env.plan, "customs": {"pkg.mod:fn": custom}})

    def test_predict_gets_the_assembled_input(self, t, planned_env):
        custom = Recorder(answer=[7.0])
        predict = Recorder(answer=[0.25, 0.5, 0.75])
        configure = self.configure(planned_env, custom)
        with served(t, planned_env) as address:
            result = t.PyModel(predict, configure_fn=configure).run_local_for_episodes(address, 1)
        assert result["episodes"][0]["steps"] == 6
        assert len(configure.calls) == 1 and len(predict.calls) == 6
        model_input, context = predict.calls[1]
        assert list(model_input) == ["state", "zeta"]
        assert np.allclose(np.asarray(model_input["state"]), [0.1] * 3)
        assert np.asarray(model_input["zeta"]).tolist() == [7.0]
        assert context["episode_id"] != ""
        assert len(custom.calls) == 6 and sorted(custom.calls[0][0]) == list(custom.calls[0][0])
        assert np.allclose(np.asarray(planned_env.actions[0]), [0.25, 0.5, 0.75])

    @pytest.mark.parametrize("horizon, chunk_calls, predict_calls", [(3, 2, 0), (1, 0, 6), (0, 0, 6)])
    def test_a_chunk_callable_runs_once_per_horizon(self, t, planned_env, horizon, chunk_calls, predict_calls):
        chunk = Recorder(answer=lambda obs, h, ctx: [[0.5] * 3] * h)
        predict = Recorder(answer=[0.0] * 3)
        model = t.PyModel(predict, configure_fn=self.configure(planned_env), predict_chunk_fn=chunk)
        with served(t, planned_env) as address:
            model.run_local_for_episodes(address, 1, execution_horizon=horizon)
        assert len(chunk.calls) == chunk_calls and len(predict.calls) == predict_calls
        assert all(call[1] == horizon for call in chunk.calls)

    def test_a_failing_configure_fails_the_run(self, t, planned_env):
        closed = Recorder()
        model = t.PyModel(len, configure_fn=raising(ValueError("c")), on_close=closed)
        with served(t, planned_env) as address:
            assert "ValueError: c" in run_error(lambda: model.run_local_for_episodes(address, 1))
        assert planned_env.steps == 0 and closed.calls == [()]

    def test_without_configure_the_chunk_callable_is_never_called(self, t):
        chunk = Recorder(answer=[0, 0, 0, 0])
        predict = Recorder(answer=1)
        with served(t, Env(t, length=4)) as address:
            t.PyModel(predict, predict_chunk_fn=chunk).run_local_for_episodes(address, 1, execution_horizon=4)
        assert chunk.calls == [] and len(predict.calls) == 4


class TestThreadsAndSignals:
    def test_ctrl_c_ends_run_local_after_the_run_has_ended(self, t):
        closed = Recorder()
        env = Env(t, length=5, delay=0.002)
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            with served(t, env) as address:
                sent = []

                def interrupt_once_stepping():
                    # However long the run takes to reach its first step.
                    deadline = time.monotonic() + 30
                    while not env.actions and time.monotonic() < deadline:
                        time.sleep(0.01)
                    time.sleep(0.2)
                    sent.append(time.monotonic())
                    os.kill(os.getpid(), signal.SIGINT)

                threading.Thread(target=interrupt_once_stepping, daemon=True).start()
                with pytest.raises(KeyboardInterrupt):
                    t.PyModel(lambda obs, ctx: 0, on_close=closed).run_local(address)
                # The run had stopped its route and closed the engine first.
                assert closed.calls == [()]
                assert time.monotonic() - sent[0] < 10.0
                # One lane has at most one step in flight: the route may
                # have dropped it while the server still runs it; nothing
                # more is asked of the environment after that.
                asked = len(env.actions)
                time.sleep(0.6)
                assert 0 < len(env.actions) <= asked + 1
        finally:
            signal.signal(signal.SIGINT, previous)

    def exit_three(*_):
        raise SystemExit(3)

    # The signal arrives while the model's Python call runs; the run's
    # thread runs that call itself, so the handler runs inside it.
    @pytest.mark.parametrize("handler, raised", [
        (signal.default_int_handler, KeyboardInterrupt),
        (exit_three, SystemExit),  # a handler that calls sys.exit
    ])
    def test_a_signal_inside_predict_ends_the_run_with_the_handlers_exception(self, t, handler, raised):
        closed = Recorder()
        env = Env(t, length=50)

        def predict(obs, ctx):
            if len(env.actions) == 3:
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(1000):  # bytecode for the handler to run in
                    pass
            return 0

        previous = signal.signal(signal.SIGINT, handler)
        try:
            with served(t, env) as address:
                with pytest.raises(raised) as caught:
                    t.PyModel(predict, on_close=closed).run_local_for_episodes(address, 5)
                # The route was shut down and the engine closed first; the
                # predict that saw the signal was the run's last.
                assert closed.calls == [()]
                assert len(env.actions) == 3
        finally:
            signal.signal(signal.SIGINT, previous)
        if raised is SystemExit:
            assert caught.value.code == 3

    def test_a_handler_that_does_not_raise_lets_the_run_go_on(self, t):
        handled = []
        previous = signal.signal(signal.SIGINT, lambda *_: handled.append(1))
        try:
            with served(t, Env(t, length=40, delay=0.005)) as address:
                threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
                result = t.PyModel(lambda obs, ctx: 0).run_local_for_episodes(address, 2)
        finally:
            signal.signal(signal.SIGINT, previous)
        assert handled == [1] and len(result["episodes"]) == 2

    def test_one_model_runs_from_two_threads_at_once(self, t):
        in_predict = threading.Barrier(2, timeout=10)
        met = []

        def predict(obs, ctx):
            if not met:
                met.append(in_predict.wait())
            return 0

        model = t.PyModel(predict)
        results = {}

        def run(name, address):
            results[name] = model.run_local_for_episodes(address, 2)

        with served(t, Env(t)) as first, served(t, Env(t)) as second:
            threads = [threading.Thread(target=run, args=(name, address))
                       for name, address in (("a", first), ("b", second))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
        assert sorted(results) == ["a", "b"]
        assert all(len(result["episodes"]) == 2 for result in results.values())

    def test_a_predict_may_run_a_local_run_of_its_own(self, t):
        # The outer run's thread runs its predicts itself; the inner run it
        # starts there waits for its own run elsewhere.
        inner_results = []
        inner = t.PyModel(lambda obs, ctx: 1)

        with served(t, Env(t, length=2)) as inner_address:
            def predict(obs, ctx):
                if not inner_results:
                    inner_results.append(inner.run_local_for_episodes(inner_address, 1))
                return 0

            with served(t, Env(t, length=3)) as outer_address:
                outer = t.PyModel(predict).run_local_for_episodes(outer_address, 2)
        assert [e["steps"] for e in outer["episodes"]] == [3, 3]
        assert [e["steps"] for e in inner_results[0]["episodes"]] == [2]

    def test_profiling_reports_the_run_phase(self):
        script = textwrap.dedent("""
            import numpy as np
            from tavrel import _tavrel as t

            class Env:
                def __init__(self):
                    self.observation_space = t.box_space_spec(-1.0, 1.0, [2], "float32")
                    self.action_space = t.discrete_space_spec(2)
                def reset(self, seed=None, options=None):
                    return np.zeros(2, np.float32), {}
                def step(self, action):
                    return np.zeros(2, np.float32), 1.0, True, False, {}
                def close(self):
                    pass

            server = t.PyEnvServer(Env())
            server.start()
            model = t.PyModel(lambda obs, ctx: 0)
            model.run_local_for_episodes(server.address(), 1)
            server.shutdown()
        """)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="info", TAVREL_PROFILE="1")
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        summaries = [line for line in done.stderr.splitlines()
                     if "profiling summary" in line and "model.run_local.total" in line]
        assert len(summaries) == 1, done.stderr


def test_the_main_job_example_runs():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # The timeout only keeps a hang from stalling the suite: under the
    # sanitizers on a loaded machine the example alone has taken 75 s.
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "cartpole_local_run.py"), "3"], env=env,
                          capture_output=True, text=True, timeout=400)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    episodes = [line for line in lines if line.startswith("episode ")]
    assert len(episodes) == 3, done.stdout
    assert all(" steps, reward " in line and line.endswith(" s") for line in episodes)
    assert any(line.startswith("model.predict ") for line in lines)
    assert any(line.startswith("env.step ") for line in lines)
    assert lines[-1].endswith(" steps/s") and " steps in " in lines[-1]
