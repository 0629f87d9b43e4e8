"""Metadata values between Python and the engine's ordered maps: the
conversion rules from Python in their order, the types that come back, and
the refusals."""

import collections
import enum

import numpy as np
import pytest


class Colour(enum.Enum):
    RED = 3
    ODD = object()


class SelfValued:
    @property
    def value(self):
        return self


UNSUPPORTED = ("value of type '{}' is not supported in Tavrel metadata; pass the dict through "
               "tavrel.sanitize_metadata(...) to stringify unsupported values")


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (1, 1),
        (1.5, 1.5),
        (b"x", b"x"),
        (None, None),
        ("s", "s"),
        (2**70, 1.1805916207174113e21),
        ((1, "s"), [1, "s"]),
        (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
        (np.float32(0.5), 0.5),
        (np.bool_(True), True),
        (np.int64(7), 7),
        (collections.namedtuple("P", "y x")(1, 2), {"x": 2, "y": 1}),
        (Colour.RED, 3),
        (Colour.ODD, "ODD"),
        ([{"k": [None]}], [{"k": [None]}]),
    ],
)
def test_values_and_their_round_trip(hooks, value, expected):
    back = hooks.meta_value_roundtrip(value)
    assert back == expected and type(back) is type(expected)


def test_maps_come_back_sorted(hooks):
    back = hooks.meta_roundtrip({"b": 1, "a": 2})
    assert list(back.items()) == [("a", 2), ("b", 1)]
    assert hooks.meta_roundtrip({}) == {}
    assert list(hooks.meta_roundtrip({"z": {"y": 1, "x": 2}})["z"]) == ["x", "y"]


@pytest.mark.parametrize(
    "value, message",
    [
        ({1: "a"}, "'int' object is not an instance of 'str'"),
        ({"s": {1, 2}}, UNSUPPORTED.format("set")),
        ({"c": 1j}, UNSUPPORTED.format("complex")),
        ({"big": 10**400}, UNSUPPORTED.format("int")),
        ({"o": SelfValued()}, UNSUPPORTED.format("SelfValued")),
        ({"o": object()}, UNSUPPORTED.format("object")),
        ([("a", 1)], "'list' object is not an instance of 'dict'"),
        (None, "'None' is not an instance of 'dict'"),
    ],
)
def test_refusals(hooks, value, message):
    with pytest.raises(TypeError) as error:
        hooks.meta_roundtrip(value)
    assert str(error.value) == message


def test_errors_of_the_objects_own_methods_pass_through(hooks):
    class Broken:
        def tolist(self):
            raise LookupError("no list today")

    class BadValue:
        @property
        def value(self):
            raise LookupError("no value today")

    for broken in (Broken(), BadValue()):
        with pytest.raises(LookupError):
            hooks.meta_roundtrip({"k": broken})


def test_a_value_that_does_not_convert_falls_back_to_the_name(hooks):
    class Member:
        value = {1, 2}
        name = "member"

    assert hooks.meta_value_roundtrip(Member()) == "member"


def test_a_list_holding_itself_is_a_recursion_error(hooks):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        hooks.meta_roundtrip({"loop": loop})
    nested = {}
    nested["self"] = nested
    with pytest.raises(RecursionError):
        hooks.meta_roundtrip(nested)
    assert hooks.meta_roundtrip({"fine": [1]}) == {"fine": [1]}
