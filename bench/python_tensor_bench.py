"""Tensor exchange against NumPy, one run, each pair timed interleaved.

- np.asarray(tensor) and memoryview(tensor) against np.frombuffer of the
  same bytes, for a 224x224x3 uint8 image and a 64 MiB buffer: the export
  moves no data, so its time must not grow with the size;
- Tensor.from_dlpack of a 64 MiB array against np.copy of it (both one copy).

    PYTHONPATH=python:build/release/python /usr/bin/python3 bench/python_tensor_bench.py
"""

import importlib
import importlib.util
import sys
import timeit

import numpy as np


def load_hooks():
    module = importlib.import_module("tavrel._tavrel")
    spec = importlib.util.spec_from_file_location("tavrel._testing", module.__file__)
    hooks = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(hooks)
    return hooks


def best(statements, namespace, number, repeat):
    timers = [timeit.Timer(s, globals=namespace) for s in statements]
    out = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            out[i] = min(out[i], timer.timeit(number=number) / number)
    return out


def fmt(seconds):
    return f"{seconds * 1e9:10.0f} ns" if seconds < 1e-3 else f"{seconds * 1e3:10.2f} ms"


def main():
    Tensor = load_hooks().Tensor
    rows = []
    for label, size in (("224x224x3 uint8", 224 * 224 * 3), ("64 MiB uint8", 64 << 20)):
        raw = bytes(size)
        namespace = {"np": np, "x": Tensor(raw, [size], "uint8"), "raw": raw}
        asarray, view, frombuffer = best(
            ["np.asarray(x)", "memoryview(x)", "np.frombuffer(raw, dtype=np.uint8)"], namespace, 20_000, 7)
        rows += [(f"np.asarray(tensor), {label}", asarray, asarray / frombuffer),
                 (f"memoryview(tensor), {label}", view, view / frombuffer),
                 (f"np.frombuffer(bytes), {label}", frombuffer, 1.0)]
    array = np.zeros(64 << 20, dtype=np.uint8)
    namespace = {"np": np, "Tensor": Tensor, "a": array}
    imported, copied = best(["Tensor.from_dlpack(a)", "np.copy(a)"], namespace, 5, 7)
    rows += [("Tensor.from_dlpack(array), 64 MiB", imported, imported / copied),
             ("np.copy(array), 64 MiB", copied, 1.0)]
    for label, seconds, ratio in rows:
        print(f"{label:40s} {fmt(seconds)}   x{ratio:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
