"""The Python value codec against NumPy and pickle, one run, each group
timed interleaved (best of 7).

Encoding through py_to_value (the test hook encode_value): a 224x224x3
uint8 observation on the NumPy route (an ndarray) and on the Tensor route,
a float32[8] and an 84x84x3 nested list on the plain route. Decoding the
same observation with the Tensor leaf and with the NumPy leaf. Baselines:
np.array(x, copy=True) of the same array, and pickle.dumps(x, protocol=5)
followed by pickle.loads of the same Python value.

Lane batches (hooks split_batch and join_batch): an (8, 84, 84, 3) uint8
batch split into lanes, and 8 such lanes joined with the Tensor and the
NumPy batch leaf, against np.split and np.stack of the same arrays.
Render frames: frame_to_png of a 224x224x3 uint8 frame against
zlib.compress(level=1) of its bytes.

    PYTHONPATH=python:build/release/python /usr/bin/python3 bench/python_codec_bench.py
"""

import importlib
import importlib.util
import pickle
import sys
import timeit
import zlib

import numpy as np


def load_hooks():
    module = importlib.import_module("tavrel._tavrel")
    spec = importlib.util.spec_from_file_location("tavrel._testing", module.__file__)
    hooks = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(hooks)
    return hooks


def best(statements, namespace, number, repeat=7):
    timers = [timeit.Timer(s, globals=namespace) for s in statements]
    out = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            out[i] = min(out[i], timer.timeit(number=number) / number)
    return out


def fmt(seconds):
    return f"{seconds * 1e6:10.2f} us" if seconds < 1e-2 else f"{seconds * 1e3:10.2f} ms"


def group(rows, title, statements, namespace, number):
    """Times the statements together; the last one is the baseline."""
    times = best([s for _, s in statements], namespace, number)
    for (label, _), seconds in zip(statements, times):
        rows.append((f"{title}: {label}", seconds, seconds / times[-1]))


def main():
    hooks = load_hooks()
    rows = []

    image = np.random.default_rng(1).integers(0, 256, (224, 224, 3), dtype=np.uint8)
    image_spec = {"kind": "box", "shape": [224, 224, 3], "dtype": "uint8"}
    tensor = hooks.Tensor(image.tobytes(), [224, 224, 3], "uint8")
    ns = {"np": np, "pickle": pickle, "h": hooks, "image": image, "tensor": tensor, "spec": image_spec}
    group(rows, "encode 224x224x3 uint8", [
        ("NumPy route (ndarray)", "h.encode_value(image, spec, False)"),
        ("Tensor route", "h.encode_value(tensor, spec, False)"),
        ("pickle dumps+loads", "pickle.loads(pickle.dumps(image, protocol=5))"),
        ("np.array(copy=True)", "np.array(image, copy=True)"),
    ], ns, 200)

    value = hooks.encode_value(image, image_spec, False)
    ns["value"] = value
    group(rows, "decode 224x224x3 uint8", [
        ("Tensor leaf", "h.decode_value(value, spec, 'tensor')"),
        ("NumPy leaf", "h.decode_value(value, spec, 'numpy')"),
        ("pickle dumps+loads", "pickle.loads(pickle.dumps(image, protocol=5))"),
        ("np.array(copy=True)", "np.array(image, copy=True)"),
    ], ns, 200)

    small = [float(i) for i in range(8)]
    ns.update(small=small, small_spec={"kind": "box", "shape": [8], "dtype": "float32"},
              small_array=np.array(small, dtype=np.float32))
    group(rows, "encode float32[8] list", [
        ("plain route", "h.encode_value(small, small_spec, True)"),
        ("pickle dumps+loads", "pickle.loads(pickle.dumps(small, protocol=5))"),
        ("np.array(copy=True)", "np.array(small_array, copy=True)"),
    ], ns, 20_000)

    nested = np.random.default_rng(2).integers(0, 256, (84, 84, 3), dtype=np.uint8)
    ns.update(nested=nested.tolist(), nested_array=nested,
              nested_spec={"kind": "box", "shape": [84, 84, 3], "dtype": "uint8"})
    group(rows, "encode 84x84x3 nested list", [
        ("plain route", "h.encode_value(nested, nested_spec, True)"),
        ("pickle dumps+loads", "pickle.loads(pickle.dumps(nested, protocol=5))"),
        ("np.array(list)", "np.array(nested, dtype=np.uint8)"),
    ], ns, 20)

    batch = np.random.default_rng(3).integers(0, 256, (8, 84, 84, 3), dtype=np.uint8)
    lane_spec = {"kind": "box", "shape": [84, 84, 3], "dtype": "uint8"}
    lanes = hooks.split_batch(batch, lane_spec, 8)
    arrays = list(batch)
    ns.update(batch=batch, lane_spec=lane_spec, lanes=lanes, arrays=arrays,
              batch_tensor=hooks.Tensor(batch.tobytes(), [8, 84, 84, 3], "uint8"))
    group(rows, "split (8, 84, 84, 3) uint8", [
        ("ndarray batch", "h.split_batch(batch, lane_spec, 8)"),
        ("Tensor batch", "h.split_batch(batch_tensor, lane_spec, 8)"),
        ("np.split", "np.split(batch, 8)"),
    ], ns, 200)
    group(rows, "join 8 lanes of 84x84x3 uint8", [
        ("Tensor leaf", "h.join_batch(lanes, lane_spec, 'tensor')"),
        ("NumPy leaf", "h.join_batch(lanes, lane_spec, 'numpy')"),
        ("np.stack", "np.stack(arrays)"),
    ], ns, 200)

    frame = np.random.default_rng(4).integers(0, 256, (224, 224, 3), dtype=np.uint8)
    ns.update(frame=frame, frame_bytes=frame.tobytes(), zlib=zlib)
    group(rows, "render 224x224x3 uint8", [
        ("frame_to_png", "h.frame_to_png(frame)"),
        ("zlib.compress(level=1)", "zlib.compress(frame_bytes, 1)"),
    ], ns, 50)

    for label, seconds, ratio in rows:
        print(f"{label:58s} {fmt(seconds)}   x{ratio:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
