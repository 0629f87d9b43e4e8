"""PyModelClient against PyModel.serve over loopback: construction and its
refusals, reset/predict/close with the served model's view of them, the
request timeout and the one-call-at-a-time rule, and served routes end to
end."""

import inspect
import json
import socket
import threading
import time

import numpy as np
import pytest

from recording_calls import JOINT_ENV_TAGS as ENV_TAGS, Recorder as Calls, logged_deep_frame, raising_three_deep
from served_model import Contract, ServedModel

SIGNATURE = "(address, env_contract, execution_horizon=1, *, connect_timeout_seconds=None, request_timeout_seconds=None)"
SINGLE_ENV = ("RemoteModel drives a single env, but the env contract reports num_envs=3; use num_envs=1 "
              "(this client sends one observation per predict on lane 0)")


def serving(t, hooks, model):
    # The drain timeout ends the serve while a test's client still holds its
    # stream open.
    return ServedModel(model, t.ServeOptions(allow_remote_shutdown=True, drain_timeout_seconds=0.5), hooks)


def zeros3():
    return np.zeros(3, np.float32)


@pytest.fixture
def silent_listener():
    """A loopback socket that accepts connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.settimeout(0.3)
        yield listener


def accepted_any(listener):
    try:
        listener.accept()[0].close()
        return True
    except socket.timeout:
        return False


# ---- construction


class TestConstruction:
    def test_class_texts(self, t):
        assert t.PyModelClient.__text_signature__ == SIGNATURE
        assert str(inspect.signature(t.PyModelClient)) == SIGNATURE
        assert t.PyModelClient.__doc__.splitlines()[-3:] == [
            "Client handle to a model (policy) server: the model-side mirror of",
            "`PyEnvClient`. Bound to one env contract (one route) for its lifetime; the",
            "Python layer creates one per `tavrel.session(model, env)`."]
        methods = {"address": "($self)", "env_id": "($self)", "observation_space": "($self)",
                   "action_space": "($self)", "reset": "($self, seed=None)", "predict": "($self, observation)",
                   "close": "($self)"}
        assert {name: getattr(t.PyModelClient, name).__text_signature__ for name in methods} == methods
        assert t.PyModelClient.env_id.__doc__.splitlines()[-2:] == [
            "The env (adapter) routing key this client uses with the model \u2014 a UUIDv7", "minted at connect."]
        reset_doc = t.PyModelClient.reset.__doc__.splitlines()
        assert reset_doc[-3:-1] == [
            "Begin a new episode (next predict marks a reset boundary). `seed` (the",
            "explicit reset seed, if any) rides on every predict of the episode as"]
        assert "episode_seed" in reset_doc[-1]
        with pytest.raises(TypeError):
            type("Sub", (t.PyModelClient,), {})

    def test_missing_arguments(self, t):
        with pytest.raises(TypeError) as caught:
            t.PyModelClient()
        assert str(caught.value) == \
            "PyModelClient.__new__() missing 2 required positional arguments: 'address' and 'env_contract'"

    @pytest.mark.parametrize("change, error, text", [
        ({"observation_space": {"shape": [3]}}, TypeError, "env contract observation_space is not a Tavrel space spec"),
        ({"action_space": None}, TypeError, "env contract action_space is not a Tavrel space spec"),
        ({"id": 5}, TypeError, "'int' object is not an instance of 'str'"),
        ({"num_envs": -1}, TypeError, "-1 is out of range for an unsigned 32-bit integer (0 to 4294967295)"),
        ({"render_mode": 1}, TypeError, "'int' object is not an instance of 'str'"),
        ({"metadata": {1: 2}}, TypeError, None),
    ])
    def test_contract_refusals_come_before_any_connection(self, t, box3, silent_listener, change, error, text):
        contract = Contract(box3, box3)
        vars(contract).update(change)
        with pytest.raises(error) as caught:
            t.PyModelClient(f"127.0.0.1:{silent_listener.getsockname()[1]}", contract, connect_timeout_seconds=5.0)
        if text is not None:
            assert str(caught.value) == text
        assert not accepted_any(silent_listener)

    def test_a_missing_contract_attribute_raises_its_lookup_error(self, t, box3, silent_listener):
        class NoMetadata:
            id, num_envs, render_mode, observation_space, action_space = "e", 1, None, box3, box3
        with pytest.raises(AttributeError, match="metadata"):
            t.PyModelClient(f"127.0.0.1:{silent_listener.getsockname()[1]}", NoMetadata())
        assert not accepted_any(silent_listener)

    @pytest.mark.parametrize("keyword, value, error, text", [
        ("request_timeout_seconds", -1.0, ValueError,
         "request_timeout_seconds must be a non-negative finite float or None"),
        ("connect_timeout_seconds", float("nan"), ValueError,
         "connect_timeout_seconds must be a non-negative finite float or None"),
        ("execution_horizon", -1, TypeError, "-1 is out of range for an unsigned 32-bit integer (0 to 4294967295)"),
        ("connect_timeout_seconds", "1", TypeError, None),
    ])
    def test_argument_refusals(self, t, box3, silent_listener, keyword, value, error, text):
        with pytest.raises(error) as caught:
            t.PyModelClient(f"127.0.0.1:{silent_listener.getsockname()[1]}", Contract(box3, box3), **{keyword: value})
        if text is not None:
            assert str(caught.value) == text
        assert not accepted_any(silent_listener)

    def test_a_connect_timeout_against_a_silent_socket(self, t, box3, silent_listener):
        started = time.monotonic()
        with pytest.raises(TimeoutError) as caught:
            t.PyModelClient(f"127.0.0.1:{silent_listener.getsockname()[1]}", Contract(box3, box3),
                            connect_timeout_seconds=0.25)
        assert str(caught.value) == "remote model connect timed out after 0.250s"
        assert time.monotonic() - started < 5.0

    @pytest.mark.parametrize("address, error, text", [
        ("unix:///tmp/m.sock", ValueError, "invalid address: "),
        ("127.0.0.1:1", ConnectionError, ""),
    ])
    def test_address_and_connect_failures(self, t, box3, address, error, text):
        with pytest.raises(error) as caught:
            t.PyModelClient(address, Contract(box3, box3), connect_timeout_seconds=5.0)
        assert str(caught.value).startswith(text)

    def test_contract_forms_accepted_and_refused(self, t, hooks, box3, box2, fake_gym):
        configure = Calls()
        with serving(t, hooks, t.PyModel(Calls(answer=[1.0, 2.0]), configure_fn=configure)) as server:
            # Space objects carry their spec in `spec`; the contract's own
            # autoreset mode is never read.
            contract = Contract(box3.to_space(), box2.to_space(), num_envs=0, render_mode="rgb_array",
                                metadata={"k": "v"})
            contract.autoreset_mode = "NextStep"
            client = t.PyModelClient(server.address, contract)
            client.reset()
            assert np.asarray(client.predict(zeros3())).tolist() == [1.0, 2.0]
            ((seen,),) = configure.calls
            assert (seen.id, seen.metadata) == ("env-under-test", {"k": "v"})
            with pytest.raises(RuntimeError) as caught:
                t.PyModelClient(server.address, Contract(box3, box2, num_envs=3))
            assert str(caught.value) == SINGLE_ENV
            served = t.PyEnvServer(SpacesOnlyEnv(box3, box2))
            try:
                client = t.PyModelClient(server.address, served.env_contract)
            finally:
                served.shutdown()
            assert tuple(client.observation_space().shape) == (3,)

    def test_getters(self, t, hooks, box3, box2, fake_gym):
        with serving(t, hooks, t.PyModel(len)) as server:
            client = t.PyModelClient(f"localhost:{server.port}", Contract(box3, box2))
            # The connection's text, as the endpoint parser wrote it.
            assert client.address() == f"tcp://localhost:{server.port}"
            env_id = client.env_id()
            assert len(env_id) == 36 and env_id[14] == "7" and env_id == client.env_id()
            assert client.env_id() is not client.env_id()
            space = client.action_space()
            assert isinstance(space, fake_gym.spaces.Box) and tuple(space.shape) == (2,)
            assert client.observation_space() is not client.observation_space()


class SpacesOnlyEnv:
    def __init__(self, observation_space, action_space):
        self.observation_space = observation_space
        self.action_space = action_space

    def reset(self, seed=None, options=None):
        return np.zeros(3, np.float32), {}

    def step(self, action):
        return np.zeros(3, np.float32), 0.0, False, False, {}

    def close(self):
        pass


# ---- requests


class TestRequests:
    def test_predict_needs_a_reset_and_sends_nothing_before_it(self, t, hooks, box3):
        predict, configure = Calls(answer=[0.0, 0.0, 0.0]), Calls()
        with serving(t, hooks, t.PyModel(predict, configure_fn=configure)) as server:
            client = t.PyModelClient(server.address, Contract(box3, box3))
            with pytest.raises(RuntimeError) as caught:
                client.predict(zeros3())
            assert str(caught.value) == "call reset() before predict()"
            assert predict.calls == [] and configure.calls == []

    def test_the_served_model_sees_the_episode_and_its_seed(self, t, hooks, box3):
        predict = Calls(answer=[0.5, 0.25, 0.0])
        with serving(t, hooks, t.PyModel(predict)) as server:
            client = t.PyModelClient(server.address, Contract(box3, box3))
            seen = []
            for seed in (7, None, -5, 2**63 - 1, -2**63):
                assert client.reset(seed=seed) is None
                action = client.predict(zeros3())
                assert type(action) is t.Tensor and np.asarray(action).tolist() == [0.5, 0.25, 0.0]
                context = predict.calls[-1][1]
                assert context["episode_seed"] == seed
                seen.append(context["episode_id"])
            # A predict within one episode keeps its id.
            client.predict(zeros3())
            assert predict.calls[-1][1]["episode_id"] == seen[-1]
            assert len(set(seen)) == len(seen)
            with pytest.raises(OverflowError):
                client.reset(seed=2**63)

    def test_the_server_logs_where_a_failing_predict_raised(self, t, hooks, box3, capfd):
        with serving(t, hooks, t.PyModel(raising_three_deep)) as server:
            client = t.PyModelClient(server.address, Contract(box3, box3))
            client.reset()
            capfd.readouterr()
            with pytest.raises(RuntimeError) as failed:
                client.predict(zeros3())
            assert str(failed.value).endswith("ValueError: bad action from deep_helper")
            assert "Traceback" not in str(failed.value)
            logged = [line for line in capfd.readouterr().err.splitlines() if "model call raised" in line]
            assert len(logged) == 1 and " ERROR " in logged[0] and "callable=predict_fn" in logged[0]
            assert "in raising_three_deep" in logged[0] and "in middle_helper" in logged[0]
            assert logged_deep_frame() in logged[0]

    def test_an_observation_that_does_not_fit_is_refused_before_sending(self, t, hooks, box3):
        predict, configure = Calls(answer=[0.0] * 3), Calls()
        with serving(t, hooks, t.PyModel(predict, configure_fn=configure)) as server:
            client = t.PyModelClient(server.address, Contract(t.dict_space_spec({"a": t.discrete_space_spec(3)}), box3))
            client.reset()
            with pytest.raises(ValueError) as caught:
                client.predict({"a": 5})
            assert str(caught.value).startswith("$.a: ")
            assert predict.calls == [] and configure.calls == []

    def test_a_request_timeout_then_the_next_predict_gets_its_own_action(self, t, hooks, box3):
        slow, finished = threading.Event(), threading.Event()
        calls = []

        def predict(observation, context):
            calls.append(observation)
            if slow.is_set():
                slow.clear()
                time.sleep(1.0)
                finished.set()
                return [-1.0] * 3
            return [len(calls) / 100] * 3

        def patiently(client):
            # A loaded machine may overrun the short timeout now and then;
            # whatever comes back must be that call's own action.
            for _ in range(10):
                try:
                    return np.asarray(client.predict(zeros3())).tolist()[0]
                except TimeoutError:
                    time.sleep(0.3)
            raise AssertionError("no predict came back in time")

        with serving(t, hooks, t.PyModel(predict)) as server:
            client = t.PyModelClient(server.address, Contract(box3, box3), request_timeout_seconds=0.2)
            client.reset()
            patiently(client)  # resolves the route
            slow.set()
            started = time.monotonic()
            with pytest.raises(TimeoutError) as caught:
                client.predict(zeros3())
            assert str(caught.value) == "remote model request timed out after 0.200s"
            assert time.monotonic() - started < 0.9
            # The server finishes the late predict before it serves the next
            # one; its reply arrives stale and is dropped.
            assert finished.wait(10)
            action = patiently(client)
            assert action > 0 and action == pytest.approx(len(calls) / 100)

    def test_one_call_at_a_time(self, t, hooks, box3):
        entered, release = threading.Event(), threading.Event()

        def predict(observation, context):
            entered.set()
            release.wait(10)
            return [0.0] * 3

        with serving(t, hooks, t.PyModel(predict)) as server:
            client = t.PyModelClient(server.address, Contract(box3, box3))
            client.reset()
            outcome = []
            waiting = threading.Thread(target=lambda: outcome.append(client.predict(zeros3())))
            waiting.start()
            try:
                assert entered.wait(10)
                for call, text in [(client.address, "Already mutably borrowed"),
                                   (client.observation_space, "Already mutably borrowed"),
                                   (lambda: client.predict(zeros3()), "Already borrowed"),
                                   (client.reset, "Already borrowed"),
                                   (client.close, "Already borrowed")]:
                    with pytest.raises(RuntimeError) as caught:
                        call()
                    assert str(caught.value) == text
            finally:
                release.set()
                waiting.join(10)
            assert not waiting.is_alive() and len(outcome) == 1
            assert client.address() == server.address.join(["tcp://", ""])

    def test_close_releases_the_route(self, t, hooks, box3):
        configure = Calls()
        with serving(t, hooks, t.PyModel(Calls(answer=[0.0] * 3), configure_fn=configure)) as server:
            unused = t.PyModelClient(server.address, Contract(box3, box3))
            assert unused.close() is None  # never resolved: nothing to release
            first = t.PyModelClient(server.address, Contract(box3, box3))
            first.reset()
            first.predict(zeros3())
            assert first.close() is None
            second = t.PyModelClient(server.address, Contract(box3, box3))
            second.reset()
            second.predict(zeros3())
            assert [call[0].id for call in configure.calls] == ["env-under-test"] * 2
            assert second.close() is None

    def test_a_closed_client_has_let_its_connection_go(self, t, hooks, box3):
        with serving(t, hooks, t.PyModel(Calls(answer=[0.0] * 3))) as server:
            client = t.PyModelClient(server.address, Contract(box3, box3))
            client.reset()
            client.predict(zeros3())
            assert client.close() is None
            assert client.close() is None  # nothing left to release
            for call in (client.reset, lambda: client.predict(zeros3())):
                with pytest.raises(RuntimeError) as caught:
                    call()
                assert str(caught.value) == "PyModelClient is closed"
            assert client.env_id() != "" and client.address() == server.address.join(["tcp://", ""])


# ---- served routes end to end

MODEL_SPEC = json.dumps({
    "input": {"feat": {"type": "custom", "transform": "pkg.mod:fn"},
              "state": {"type": "state", "components": ["proprio/joint_pos"]}},
    "output": {"components": [{"role": "action/joint_pos", "dim": 3}]},
})


class TestServedRoutes:
    @pytest.fixture
    def joints(self, t, box3):
        return t.dict_space_spec({"joints": box3})

    def test_the_assembled_input_reaches_predict_with_the_custom_value(self, t, hooks, box3, joints):
        plan = t.adapters_resolve(ENV_TAGS, joints, box3, MODEL_SPEC)
        custom = Calls(answer=lambda inputs: [7.0])
        predict = Calls(answer=[0.25, 0.5, 0.75])
        model = t.PyModel(predict, configure_fn=lambda contract: {"plan": plan, "customs": {"pkg.mod:fn": custom}})
        with serving(t, hooks, model) as server:
            client = t.PyModelClient(server.address, Contract(joints, box3))
            client.reset(seed=3)
            action = client.predict({"joints": np.array([0.1, 0.2, 0.3], np.float32)})
            assert np.allclose(np.asarray(action), [0.25, 0.5, 0.75])
        ((model_input, context),) = predict.calls
        assert np.allclose(np.asarray(model_input["state"]), [0.1, 0.2, 0.3])
        assert np.asarray(model_input["feat"]).tolist() == [7.0]
        assert context["episode_seed"] == 3 and len(custom.calls) == 1

    def test_a_route_without_a_plan_fails_the_predict(self, t, hooks, box3, joints):
        predict = Calls(answer=[0.0] * 3)
        with serving(t, hooks, t.PyModel(predict, configure_fn=lambda contract: {"customs": {}})) as server:
            client = t.PyModelClient(server.address, Contract(joints, box3))
            client.reset()
            with pytest.raises(RuntimeError) as caught:
                client.predict({"joints": zeros3()})
            assert "ValueError: served route is missing 'plan'" in str(caught.value)
            assert predict.calls == []

    def test_a_chunk_serves_the_horizon(self, t, hooks, box3, joints):
        plan = t.adapters_resolve(ENV_TAGS, joints, box3, MODEL_SPEC)
        chunk = Calls(answer=lambda obs, horizon, ctx: [[0.1 * (i + 1)] * 3 for i in range(horizon)])
        model = t.PyModel(len, configure_fn=lambda contract: {"plan": plan, "customs": {"pkg.mod:fn": len}},
                          predict_chunk_fn=chunk)
        with serving(t, hooks, model) as server:
            client = t.PyModelClient(server.address, Contract(joints, box3), execution_horizon=3)
            client.reset()
            actions = [np.asarray(client.predict({"joints": zeros3()})).tolist()[0] for _ in range(3)]
            assert len(chunk.calls) == 1 and chunk.calls[0][1] == 3
            assert np.allclose(actions, [0.1, 0.2, 0.3])
            client.predict({"joints": zeros3()})
            assert len(chunk.calls) == 2

    def test_a_horizon_of_zero_is_served_as_one(self, t, hooks, box3, joints):
        plan = t.adapters_resolve(ENV_TAGS, joints, box3, MODEL_SPEC)
        predict, chunk = Calls(answer=[0.0] * 3), Calls(answer=lambda obs, horizon, ctx: [[0.0] * 3] * horizon)
        model = t.PyModel(predict, configure_fn=lambda contract: {"plan": plan, "customs": {"pkg.mod:fn": len}},
                          predict_chunk_fn=chunk)
        with serving(t, hooks, model) as server:
            client = t.PyModelClient(server.address, Contract(joints, box3), execution_horizon=0)
            client.reset()
            for _ in range(2):
                client.predict({"joints": zeros3()})
            assert len(predict.calls) == 2 and chunk.calls == []
