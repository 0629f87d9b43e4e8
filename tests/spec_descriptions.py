"""Plain descriptions of specs for the test hooks (see
src/python/testing/spec_description.h): each returns the dict the hooks
read. Records are built as given, never validated."""


def box(shape, dtype="float32", low=None, high=None):
    spec = {"kind": "box", "shape": list(shape), "dtype": dtype}
    if low is not None:
        spec.update(low=low, high=high)
    return spec


def discrete(n, start=0):
    return {"kind": "discrete", "n": n, "start": start, "dtype": "int64"}


def multi_binary(shape, dtype="int8"):
    return {"kind": "multi_binary", "shape": list(shape), "dtype": dtype}


def multi_discrete(nvec, dtype="int64"):
    return {"kind": "multi_discrete", "shape": [len(nvec)], "nvec": list(nvec), "dtype": dtype}


def text(max_length, min_length=0, charset=""):
    return {"kind": "text", "min_length": min_length, "max_length": max_length, "charset": charset, "dtype": "uint8"}


def dict_of(**members):
    return {"kind": "dict", "spaces": members}


def tuple_of(*members):
    return {"kind": "tuple", "spaces": list(members)}
