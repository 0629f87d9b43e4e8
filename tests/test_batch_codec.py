"""Lane batches: splitting one batched Python object into per-lane space
values and joining lane values back, with both batch leaves."""

import collections
import sys

import numpy as np
import pytest

from spec_descriptions import box, dict_of, discrete, multi_binary, multi_discrete, text, tuple_of


def tensor(hooks, array):
    array = np.array(array, order="C")  # ascontiguousarray would make a 0-d array 1-d
    return hooks.Tensor(array.tobytes(), list(array.shape), str(array.dtype))


class TestSplit:
    def test_no_lanes_reads_nothing(self, hooks):
        assert hooks.split_batch(None, box([3]), 0) == []
        assert hooks.split_batch(None, {"kind": None}, 0) == []

    @pytest.mark.parametrize(
        "batch",
        [
            lambda h: np.arange(6, dtype=np.float32).reshape(2, 3),
            lambda h: [np.arange(3, dtype=np.float32), np.arange(3, 6, dtype=np.float32)],
            lambda h: tensor(h, np.arange(6, dtype=np.float32).reshape(2, 3)),
        ],
        ids=["array", "list of arrays", "Tensor"],
    )
    def test_box_batches(self, hooks, batch):
        lanes = hooks.split_batch(batch(hooks), box([3]), 2)
        assert [lane[1].tobytes() for lane in lanes] == [np.arange(3, dtype=np.float32).tobytes(),
                                                         np.arange(3, 6, dtype=np.float32).tobytes()]

    def test_plain_lanes(self, hooks):
        assert hooks.split_batch([1, 2], discrete(3), 2) == [("discrete", 1), ("discrete", 2)]
        assert hooks.split_batch(np.array([0, 2]), discrete(3), 2, True) == [("discrete", 0), ("discrete", 2)]
        assert hooks.split_batch(("ab", "c"), text(3), 2) == [("text", "ab"), ("text", "c")]

    @pytest.mark.parametrize(
        "array",
        [
            np.array([0, 2, 1], np.int64),
            np.array([1, 0, 1], np.uint8),
            np.array([True, False, True]),
            np.array([2.0, 0.0, 1.0]),
            np.array([0, 2**63, 1], np.uint64),
            np.array([np.int16(1), 2, "x"], object),
            np.array([1.5, 0.0, 1.0]),
            np.array([0, 3, 1]),
        ],
        ids=["int64", "uint8", "bool", "whole floats", "uint64 past int64", "objects", "not whole", "out of range"],
    )
    def test_a_one_axis_array_of_discrete_lanes_reads_as_its_rows(self, hooks, array):
        # The rows are NumPy scalars (or the objects held); the array's
        # lanes are whatever its rows give, values and errors alike.
        def outcome(batch):
            try:
                return hooks.split_batch(batch, discrete(3), 3, True)
            except (TypeError, ValueError) as error:
                return type(error), str(error)

        assert outcome(array) == outcome(list(array))

    @pytest.mark.parametrize(
        "batch, spec",
        [
            (np.arange(24, dtype=np.uint8).reshape(4, 2, 3), box([2, 3], "uint8", 0, 255)),
            (np.arange(24, dtype=np.float32).reshape(4, 2, 3) - 12, box([2, 3], "float32", -1.0, 1.0)),
            (np.array([[0, 2], [1, 0], [3, 1]], np.int16), box([2], "int16", 0, 2)),
            (np.array([[0, 2], [1, 0]], np.uint8).astype(bool), box([2], "bool", 0, 1)),
            (np.array([[0.5, 0.0], [np.nan, 1.0], [0.0, np.nan]], np.float32), box([2], "float32", -1.0, 1.0)),
            (np.zeros((3, 2), np.float64), box([2], "float32", -1.0, 1.0)),
            (np.zeros((3, 2), np.float32), box([3], "float32", -1.0, 1.0)),
            (np.zeros((2, 4), np.float32)[:, ::2], box([2], "float32", -1.0, 1.0)),
        ],
        ids=["uint8", "float32 outside its bounds", "int16", "bool", "NaN in a lane", "another type",
             "another shape", "strided"],
    )
    @pytest.mark.parametrize("native", [False, True], ids=["numpy", "native"])
    def test_a_box_batch_array_reads_as_its_rows(self, hooks, batch, spec, native):
        # One C-ordered array of the space's type is copied once as a whole;
        # lanes, values and errors stay those of its rows read one by one.
        def outcome(value):
            try:
                return [(kind, lane.tobytes(), tuple(lane.shape), lane.dtype)
                        for kind, lane in hooks.split_batch(value, spec, len(batch), native)]
            except (TypeError, ValueError) as error:
                return type(error), str(error)

        assert outcome(batch) == outcome(list(batch))

    def test_the_lanes_of_a_box_batch_array_are_a_copy_of_it_side_by_side(self, hooks):
        batch = np.arange(4 * 6, dtype=np.uint8).reshape(4, 6)
        lanes = [lane for _, lane in hooks.split_batch(batch, box([6], "uint8", 0, 255), 4)]
        starts = [np.asarray(lane).__array_interface__["data"][0] for lane in lanes]
        assert [b - a for a, b in zip(starts, starts[1:])] == [6, 6, 6]
        batch[:] = 0  # the environment writes its next observation
        assert [lane.tobytes() for lane in lanes] == [bytes(range(6 * i, 6 * i + 6)) for i in range(4)]

    def test_structures_of_batches(self, hooks):
        spec = dict_of(k=discrete(3), v=box([1]))
        lanes = hooks.split_batch({"k": [1, 2], "v": [[0.5], [1.5]], "extra": None}, spec, 2)
        assert [lane[1]["k"] for lane in lanes] == [("discrete", 1), ("discrete", 2)]
        Batch = collections.namedtuple("Batch", "k v")
        assert len(hooks.split_batch(Batch(k=[0, 1], v=np.zeros((2, 1))), spec, 2)) == 2
        pair = hooks.split_batch(([0, 1], ["a", "b"]), tuple_of(discrete(2), text(2)), 2)
        assert pair[1] == ("tuple", [("discrete", 1), ("text", "b")])

    def test_per_lane_tuples_are_read_as_member_batches(self, hooks):
        # N equal to the member count: the lanes come out transposed.
        lanes = hooks.split_batch([(0, 1), (2, 0)], tuple_of(discrete(3), discrete(3)), 2)
        assert lanes == [("tuple", [("discrete", 0), ("discrete", 2)]), ("tuple", [("discrete", 1), ("discrete", 0)])]

    @pytest.mark.parametrize(
        "batch, spec, lanes, error, message",
        [
            (lambda h: tensor(h, np.zeros((3, 4), np.float32)), box([4]), 2, ValueError,
             "expected 2 batched values, got 3"),
            (lambda h: tensor(h, np.zeros((), np.float32)), box([1]), 1, ValueError,
             "cannot split a batched tensor action into per-lane values: cannot unstack a 0-dimensional tensor"),
            (lambda h: tensor(h, np.zeros((2, 3), np.float64)), box([3]), 2, ValueError,
             "tensor dtype float64 does not match space dtype float32"),
            (lambda h: "abc", text(3), 1, ValueError, "expected 1 batched values, got 3"),
            (lambda h: 3, discrete(4), 1, TypeError, "'int' object is not iterable"),
            (lambda h: np.int64(3), discrete(4), 1, TypeError, "'int' object is not iterable"),
            (lambda h: [{"k": 1}, {"k": 2}], dict_of(k=discrete(3)), 2, TypeError,
             "'list' object is not an instance of 'dict'"),
            (lambda h: {"j": [1, 2]}, dict_of(k=discrete(3)), 2, KeyError, "missing dict key 'k'"),
            (lambda h: {"k": [1, 2, 0]}, dict_of(k=discrete(3)), 2, ValueError, "expected 2 batched values, got 3"),
            (lambda h: np.zeros((2, 2)), tuple_of(discrete(3), discrete(3)), 2, TypeError,
             "Tuple space batched values must be a tuple or list"),
            (lambda h: ([0], [0], [0]), tuple_of(discrete(3), discrete(3)), 1, ValueError,
             "Tuple space expected 2 items, got 3"),
            # A lane's validation error is rooted at the member space.
            (lambda h: {"k": [1, 5]}, dict_of(k=discrete(3)), 2, ValueError, "$: value 5 not in range [0, 3)"),
        ],
    )
    def test_refusals(self, hooks, batch, spec, lanes, error, message):
        with pytest.raises(error) as raised:
            hooks.split_batch(batch(hooks), spec, lanes)
        assert raised.value.args[0] == message

    def test_an_endless_batch_is_refused_without_filling_memory(self, hooks):
        import itertools

        with pytest.raises(ValueError, match="^expected 2 batched values, got"):
            hooks.split_batch(itertools.count(), discrete(3), 2)


class TestJoin:
    def test_no_lanes(self, hooks):
        empty = hooks.join_batch([], box([3]))
        assert (empty.shape, empty.dtype, empty.nbytes) == ((0, 3), "float32", 0)
        assert hooks.join_batch([], discrete(3)) == [] and hooks.join_batch([], text(3)) == []
        joined = hooks.join_batch([], dict_of(a=discrete(2), b=box([1])))
        assert joined["a"] == [] and joined["b"].shape == (0, 1)
        assert hooks.join_batch([], tuple_of(discrete(2), text(2))) == ([], [])

    def test_box_lanes_become_one_tensor(self, hooks):
        lanes = [("box", tensor(hooks, np.arange(6, dtype=np.float32).reshape(3, 2))),
                 ("box", tensor(hooks, np.arange(6, 12, dtype=np.float32)))]
        joined = hooks.join_batch(lanes, box([2, 3]))
        assert joined.shape == (2, 2, 3) and joined.tobytes() == np.arange(12, dtype=np.float32).tobytes()
        stacked = hooks.join_batch(lanes, box([2, 3]), "numpy")
        assert isinstance(stacked, np.ndarray) and stacked.shape == (2, 2, 3)

    def test_discrete_lanes_join_as_numpy_makes_an_array_of_their_ints(self, hooks):
        choices = [0, 2**63 - 1, -(2**63), 5]
        joined = hooks.join_batch([("discrete", c) for c in choices], discrete(3), "numpy")
        expected = np.array(choices)
        assert type(joined) is np.ndarray and joined.dtype == expected.dtype and joined.shape == expected.shape
        assert joined.tolist() == choices and joined.flags.writeable and joined.flags.c_contiguous

    @pytest.mark.parametrize(
        "offsets, in_place",
        [((0, 16, 32), True), ((16, 0, 32), False), ((0, 20, 40), False), ((4, 20, 36), False)],
        ids=["side by side", "out of order", "with gaps", "off the boundary"],
    )
    def test_box_lanes_that_lie_side_by_side_are_joined_where_they_lie(self, hooks, offsets, in_place):
        # The lanes of one received slab: the batch is those bytes, not a copy,
        # when it would begin on the boundary a copy has.
        base = tensor(hooks, np.arange(64, dtype=np.float32))
        lanes = [("box", hooks.tensor_view(base, [4], [1], at)) for at in offsets]
        joined = hooks.join_batch(lanes, box([4]))
        assert (tuple(joined.shape), joined.dtype) == ((3, 4), "float32")
        assert joined.tobytes() == b"".join(lane.tobytes() for _, lane in lanes)
        assert (hooks.storage_address(joined) == hooks.storage_address(base) + offsets[0]) == in_place

    @pytest.mark.parametrize("leaf", ["tensor", "numpy", "native"])
    def test_array_kinds_and_discrete(self, hooks, leaf):
        # The native leaf gives a list of per-lane Tensors, the others one array.
        def rows(joined):
            return [np.asarray(row).tolist() for row in joined] if leaf == "native" else np.asarray(joined).tolist()

        md = hooks.join_batch([("multi_discrete", [1, 2]), ("multi_discrete", [0, 3])], multi_discrete([2, 4]), leaf)
        assert rows(md) == [[1, 2], [0, 3]]
        mb = hooks.join_batch([("multi_binary", b"\x01\x00"), ("multi_binary", b"\x00\x01")],
                              multi_binary([2], "float32"), leaf)
        assert rows(mb) == [[1.0, 0.0], [0.0, 1.0]]
        ints = hooks.join_batch([("discrete", 1), ("discrete", 2)], discrete(3), leaf)
        assert list(ints) == [1, 2]
        assert type(ints) is (np.ndarray if leaf == "numpy" else list)

    def test_lanes_of_any_layout_are_stacked_in_lane_order(self, hooks):
        # A strided lane is gathered, a lane of another element type is read
        # as the spec's type; the batch is one tensor of its own.
        base = tensor(hooks, np.arange(12, dtype=np.float32).reshape(3, 4))
        column = hooks.tensor_view(base, [3], [4], 4)  # 1, 5, 9
        as_ints = tensor(hooks, np.array([7, 8, 9], np.float32).view(np.int32))
        joined = hooks.join_batch([("box", column), ("box", as_ints), ("box", tensor(hooks, np.zeros(3, np.float32)))],
                                  box([3]))
        assert (joined.shape, joined.dtype) == ((3, 3), "float32")
        assert np.asarray(joined).tolist() == [[1, 5, 9], [7, 8, 9], [0, 0, 0]]

    def test_lanes_that_do_not_fill_the_batch_shape(self, hooks):
        lanes = [("box", tensor(hooks, np.zeros(3, np.float32))), ("box", tensor(hooks, np.zeros(2, np.float32)))]
        with pytest.raises(ValueError) as raised:
            hooks.join_batch(lanes, box([3]))
        assert raised.value.args[0] == ("tensor byte length mismatch: expected 24 bytes for shape [2, 3] "
                                        "and dtype float32, got 20")
        with pytest.raises(TypeError, match="^batched value kind mismatch for MultiBinary space$"):
            hooks.join_batch([("multi_binary", b"\x01"), ("discrete", 1)], multi_binary([1]))

    def test_members_of_structures_are_stacked_by_member(self, hooks):
        spec = dict_of(pos=box([2]), inner=tuple_of(multi_discrete([3, 3]), discrete(2)))
        lanes = [("dict", {"pos": ("box", tensor(hooks, np.array([i, -i], np.float32))),
                           "inner": ("tuple", [("multi_discrete", [i, 2 - i]), ("discrete", i % 2)])})
                 for i in range(3)]
        for leaf in ("tensor", "numpy"):
            joined = hooks.join_batch(lanes, spec, leaf)
            assert np.asarray(joined["pos"]).tolist() == [[0, 0], [1, -1], [2, -2]]
            choices, flags = joined["inner"]
            assert np.asarray(choices).tolist() == [[0, 2], [1, 1], [2, 0]] and list(flags) == [0, 1, 0]

    @pytest.mark.parametrize(
        "lanes, spec",
        [
            ([("box", np.arange(6, dtype=np.float32).reshape(2, 3) + i) for i in range(4)], box([2, 3])),
            ([("box", np.arange(4, dtype=np.uint8) + i) for i in range(2)], box([2, 2], "uint8")),
            ([("box", np.array([1.5, -2], np.float16))], box([2], "float16")),
            ([("multi_binary", bytes([1, 0, 1])), ("multi_binary", bytes([0, 1, 1]))], multi_binary([3], "float32")),
            ([("multi_binary", bytes([1, 0]))] * 2, multi_binary([2], "int8")),
            ([("multi_discrete", [1, 2]), ("multi_discrete", [0, 3])], multi_discrete([2, 4], "int32")),
            ([("box", np.zeros((2, 0), np.float32))] * 3, box([2, 0])),
            # Lanes the spec's shape does not fit, and a rank-0 spec: each lane
            # stays its own array (or scalar) before numpy.array stacks them.
            ([("box", np.arange(6, dtype=np.float32))] * 2, box([3])),
            ([("box", np.array(2.5, np.float32))] * 2, box([])),
        ],
        ids=["box", "uint8", "float16", "multi_binary float32", "multi_binary int8", "multi_discrete", "empty",
             "two rows a lane", "rank 0"],
    )
    def test_the_numpy_leaf_is_numpy_array_of_the_lane_arrays(self, hooks, lanes, spec):
        lanes = [(kind, tensor(hooks, value)) if kind == "box" else (kind, value) for kind, value in lanes]
        expected = np.array([hooks.decode_value(lane, spec, "numpy") for lane in lanes])
        joined = hooks.join_batch(lanes, spec, "numpy")
        assert type(joined) is np.ndarray and joined.dtype == expected.dtype and joined.shape == expected.shape
        assert joined.tobytes() == expected.tobytes()
        assert joined.flags.writeable and joined.flags.c_contiguous and joined.base is None

    def test_structures(self, hooks):
        spec = dict_of(k=discrete(3), t=text(2))
        joined = hooks.join_batch([("dict", {"k": ("discrete", 1), "t": ("text", "a")}),
                                   ("dict", {"k": ("discrete", 2), "t": ("text", "b")})], spec)
        assert joined == {"k": [1, 2], "t": ["a", "b"]}
        pair = hooks.join_batch([("tuple", [("discrete", 1), ("text", "x")])], tuple_of(discrete(3), text(2)))
        assert pair == ([1], ["x"])

    @pytest.mark.parametrize(
        "values, spec, error, message",
        [
            ([("discrete", 1)], box([1]), TypeError, "batched value kind mismatch for Box space"),
            ([("text", "x")], discrete(2), TypeError, "batched value kind mismatch for Discrete space"),
            ([("discrete", 1)], dict_of(k=discrete(2)), TypeError, "batched value kind mismatch for Dict space"),
            ([("tuple", [("discrete", 1)] * 3)], tuple_of(discrete(2), discrete(2)), ValueError,
             "tuple arity mismatch: expected 2, got 3"),
            ([("dict", {"j": ("discrete", 1)})], dict_of(k=discrete(2)), KeyError, "missing Tavrel dict key 'k'"),
        ],
    )
    def test_refusals(self, hooks, values, spec, error, message):
        with pytest.raises(error) as raised:
            hooks.join_batch(values, spec)
        assert raised.value.args[0] == message

    def test_the_numpy_leaf_without_numpy_gives_a_list(self, hooks, monkeypatch):
        lanes = [("discrete", 1), ("discrete", 2)]
        monkeypatch.setitem(sys.modules, "numpy", None)
        assert hooks.join_batch(lanes, discrete(3), "numpy") == [1, 2]
        boxes = hooks.join_batch([("box", hooks.Tensor(bytes(4), [1], "float32"))], box([1]), "numpy")
        assert type(boxes) is list and type(boxes[0]) is hooks.Tensor
