"""What a served environment's step, reset and render return, and the
attributes read when it is wrapped."""

import math

import numpy as np
import pytest

from png_reader import read_png
from spec_descriptions import box, dict_of, discrete, tuple_of

OBS = np.zeros(2, dtype=np.float32)


class TestStepResults:
    def test_gymnasium_five_values(self, hooks):
        obs, reward, terminated, truncated, info = hooks.step_result((OBS, 0, False, np.bool_(True), {"k": 1}))
        assert obs is OBS and reward == 0.0 and type(reward) is float
        assert (terminated, truncated, info) == (False, True, {"k": 1})

    @pytest.mark.parametrize(
        "done, info, terminated, truncated",
        [
            (True, {"TimeLimit.truncated": True}, False, True),
            (True, {"TimeLimit.truncated": False}, True, False),
            (True, {}, True, False),
            (True, None, True, False),                              # no dict, no lookup
            (False, {"TimeLimit.truncated": "not a bool"}, False, False),  # done False: never read
        ],
    )
    def test_legacy_four_values(self, hooks, done, info, terminated, truncated):
        _, _, got_terminated, got_truncated, _ = hooks.step_result((OBS, 1.5, done, info))
        assert (got_terminated, got_truncated) == (terminated, truncated)

    @pytest.mark.parametrize(
        "value, error, message",
        [
            ((OBS, 0.0, 1, 0, {}), TypeError, "'int' object is not an instance of 'bool'"),
            ([OBS, 0.0, False, False, {}], TypeError, "'list' object is not an instance of 'tuple'"),
            ((OBS, 0.0, False), ValueError, "env.step() must return 4 legacy Gym values or 5 Gymnasium values, got 3"),
            ((OBS, "x", False, False, {}), TypeError, "must be real number, not str"),
            ((OBS, 0.0, True, {"TimeLimit.truncated": 1}), TypeError, "'int' object is not an instance of 'bool'"),
        ],
    )
    def test_refusals(self, hooks, value, error, message):
        with pytest.raises(error) as raised:
            hooks.step_result(value)
        assert str(raised.value) == message


class TestVectorStepResults:
    def test_gymnasium_lists(self, hooks):
        _, rewards, terminated, truncated, _ = hooks.step_result(
            (OBS, np.array([1, 2]), np.array([True, False]), [False, False], {}), 2)
        assert (rewards, terminated, truncated) == ([1.0, 2.0], [True, False], [False, False])

    @pytest.mark.parametrize(
        "rewards, flags",
        [
            (np.array([1.5, -0.0, np.inf]), np.array([True, False, True])),
            (np.array([1.5, 2.5, 3.5])[::2], np.array([True, False, True, False])[::2]),
            (np.array([1.0, 2.0], np.float32), np.array([1, 0], np.uint8)),
            (np.zeros((2, 1)), np.zeros((2, 1), bool)),
            (np.array([], np.float64), np.array([], bool)),
        ],
        ids=["float64 and bool", "strided", "other types", "two axes", "empty"],
    )
    def test_arrays_read_as_their_items(self, hooks, rewards, flags):
        # Rewards and flags of NumPy's own arrays are read from their buffers
        # where that gives what their items would.
        def outcome(r, f):
            try:
                _, got_rewards, terminated, truncated, _ = hooks.step_result((OBS, r, f, f, {}), len(r))
                return [(x, math.copysign(1.0, x)) for x in got_rewards], terminated, truncated
            except (TypeError, ValueError) as error:
                return type(error), str(error)

        assert outcome(rewards, flags) == outcome(list(rewards), list(flags))

    @pytest.mark.parametrize(
        "done, infos, terminated, truncated",
        [
            ([True] * 4, {"TimeLimit.truncated": True}, [False] * 4, [True] * 4),
            ([True] * 4, {"TimeLimit.truncated": np.array([True, False, True, False])},
             [False, True, False, True], [True, False, True, False]),
            ([True, False, True, False], {}, [True, False, True, False], [False] * 4),
            ([True] * 4, {"TimeLimit.truncated": "x"}, [True] * 4, [False] * 4),  # neither list nor bool
            ([True] * 3, {"TimeLimit.truncated": [False] * 4}, [True] * 3, [False] * 4),
        ],
    )
    def test_legacy_truncation(self, hooks, done, infos, terminated, truncated):
        _, _, got_terminated, got_truncated, _ = hooks.step_result((OBS, [0.0] * 4, done, infos), 4)
        assert (got_terminated, got_truncated) == (terminated, truncated)

    def test_a_numpy_bool_scalar_truncation_is_refused(self, hooks):
        with pytest.raises(TypeError):
            hooks.step_result((OBS, [0.0] * 4, [True] * 4, {"TimeLimit.truncated": np.bool_(True)}), 4)

    def test_flags_read_from_a_str(self, hooks):
        with pytest.raises(TypeError, match="^a str cannot be taken as a sequence$"):
            hooks.step_result((OBS, [0.0], "1", [False], {}), 1)


class TestResetResults:
    PAIR_SPEC = tuple_of(box([2]), dict_of(k=discrete(3)))

    def test_forms(self, hooks):
        obs, info = hooks.reset_result(OBS, box([2]))
        assert obs is OBS and info == {}
        obs, info = hooks.reset_result((OBS, None), box([2]))
        assert obs is OBS and info is None
        obs, info = hooks.reset_result((OBS, {"a": 1}), box([2]))
        assert obs is OBS and info == {"a": 1}
        obs, info = hooks.reset_result((OBS, 5), box([2]))
        assert obs == (OBS, 5) and info == {}

    def test_a_tuple_observation_that_looks_like_a_pair(self, hooks):
        pair = (OBS, {"k": 1})
        obs, info = hooks.reset_result(pair, self.PAIR_SPEC)
        assert obs is pair and info == {}
        obs, info = hooks.reset_result((pair, {"seed": 3}), self.PAIR_SPEC)
        assert obs is pair and info == {"seed": 3}

    def test_a_vector_tuple_batch_with_its_info(self, hooks):
        batch = (np.zeros((3, 2), np.float32), {"k": [0, 1, 2]})
        obs, info = hooks.reset_result((batch, {"n": 1}), self.PAIR_SPEC, 3)
        assert obs is batch and info == {"n": 1}
        obs, info = hooks.reset_result(batch, self.PAIR_SPEC, 3)
        assert obs is batch and info == {}


class TestFrames:
    @pytest.mark.parametrize(
        "frame, colour, pixels",
        [
            (np.arange(12, dtype=np.uint8).reshape(3, 4), 0, np.arange(12, dtype=np.uint8).reshape(3, 4, 1)),
            (np.arange(24, dtype=np.uint8).reshape(2, 4, 3), 2, np.arange(24, dtype=np.uint8).reshape(2, 4, 3)),
            (np.arange(32, dtype=np.uint8).reshape(2, 4, 4), 6, np.arange(32, dtype=np.uint8).reshape(2, 4, 4)),
            (np.arange(30, dtype=np.uint8).reshape(3, 2, 5), 2,
             np.arange(30, dtype=np.uint8).reshape(3, 2, 5).transpose(1, 2, 0)),
            (np.arange(36, dtype=np.uint8).reshape(3, 4, 3), 2, np.arange(36, dtype=np.uint8).reshape(3, 4, 3)),
            (np.arange(15, dtype=np.uint8).reshape(3, 5, 1), 2,
             np.arange(15, dtype=np.uint8).reshape(3, 5, 1).transpose(1, 2, 0)),
            (np.array([[0.0, 1.0], [0.4, 1.0]]), 0, np.array([[0, 1], [0, 1]], np.uint8).reshape(2, 2, 1)),
            ([[1, 2], [3, 4]], 0, np.array([[1, 2], [3, 4]], np.uint8).reshape(2, 2, 1)),
        ],
        ids=["grey", "rgb", "rgba", "channel-first", "3x4x3 channel-last", "3x5x1 channel-first", "floats cast",
             "list of lists"],
    )
    def test_layouts(self, hooks, frame, colour, pixels):
        png = hooks.frame_to_png(frame)
        decoded, got_colour = read_png(png)
        assert got_colour == colour
        np.testing.assert_array_equal(decoded, pixels)

    @pytest.mark.parametrize("frame", [None, np.zeros((5, 6, 2), np.uint8), np.zeros((5, 6, 1), np.uint8),
                                       np.zeros(4, np.uint8), np.zeros((1, 2, 3, 4), np.uint8)])
    def test_no_frame(self, hooks, frame):
        assert hooks.frame_to_png(frame) is None

    def test_bytes_that_do_not_fit_the_shape(self, hooks):
        class Liar:
            shape = (4, 4)

            def tobytes(self):
                return b"\x00" * 3

            def astype(self, dtype):
                return self

        with pytest.raises(ValueError, match=r"^render frame has 3 bytes, its shape \[4, 4\] needs 16$"):
            hooks.frame_to_png(Liar())

    def test_a_dimension_beyond_32_bits(self, hooks):
        class Huge:
            shape = (2**32, 1)

            def tobytes(self):
                return b""

            def astype(self, dtype):
                return self

        with pytest.raises(ValueError, match="^render frame dimension 4294967296 does not fit 32 bits$"):
            hooks.frame_to_png(Huge())

    def test_zero_width_is_the_encoders_error(self, hooks):
        with pytest.raises(RuntimeError, match="^PNG image has a zero side$"):
            hooks.frame_to_png(np.zeros((4, 0), np.uint8))


class Env:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


MODE_NONE = ('metadata["autoreset_mode"] is present but None; set it to a gymnasium AutoresetMode enum or one of '
             '"NextStep"/"SameStep"/"Disabled", or omit the key entirely to default to DISABLED')
SAME_STEP = ("SAME_STEP autoreset mode is not yet supported by the tavrel runtime; construct the environment with "
             "NEXT_STEP or DISABLED autoreset")


class TestAttributes:
    @pytest.mark.parametrize(
        "env, mode",
        [
            (Env(), "DISABLED"),
            (Env(metadata=None), "DISABLED"),
            (Env(metadata=[1]), "DISABLED"),
            (Env(metadata={}), "DISABLED"),
            (Env(metadata={"autoreset_mode": "NextStep"}), "NEXT_STEP"),
            (Env(metadata={"autoreset_mode": "Disabled"}), "DISABLED"),
        ],
    )
    def test_autoreset_modes(self, hooks, env, mode):
        assert hooks.read_autoreset_mode(env) == mode

    def test_the_gymnasium_enum(self, hooks, fake_gym):
        modes = fake_gym.AutoresetMode
        assert hooks.read_autoreset_mode(Env(metadata={"autoreset_mode": modes.NEXT_STEP})) == "NEXT_STEP"
        assert hooks.read_autoreset_mode(Env(metadata={"autoreset_mode": modes.DISABLED})) == "DISABLED"
        with pytest.raises(ValueError, match=f"^{SAME_STEP}$"):
            hooks.read_autoreset_mode(Env(metadata={"autoreset_mode": modes.SAME_STEP}))

    @pytest.mark.parametrize(
        "entry, message",
        [
            ("SameStep", SAME_STEP),
            (None, MODE_NONE),
            (5, 'metadata["autoreset_mode"] must be a gymnasium AutoresetMode enum or one of '
                '"NextStep"/"SameStep"/"Disabled", got 5'),
            ("NEXT_STEP", 'unrecognized metadata["autoreset_mode"] "NEXT_STEP"; expected a gymnasium AutoresetMode '
                          'enum or one of "NextStep"/"SameStep"/"Disabled"'),
            ('a"b', 'unrecognized metadata["autoreset_mode"] "a\\"b"; expected a gymnasium AutoresetMode '
                    'enum or one of "NextStep"/"SameStep"/"Disabled"'),
        ],
    )
    def test_autoreset_refusals(self, hooks, entry, message):
        with pytest.raises(ValueError) as error:
            hooks.read_autoreset_mode(Env(metadata={"autoreset_mode": entry}))
        assert str(error.value) == message

    def test_render_mode_and_metadata(self, hooks):
        assert hooks.read_render_mode(Env()) is None and hooks.read_render_mode(Env(render_mode=None)) is None
        assert hooks.read_render_mode(Env(render_mode="rgb_array")) == "rgb_array"
        with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
            hooks.read_render_mode(Env(render_mode=5))
        assert hooks.read_env_metadata(Env()) is None
        assert hooks.read_env_metadata(Env(metadata={"b": 1, "render_fps": 30})) == {"b": 1, "render_fps": 30}
