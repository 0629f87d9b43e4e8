"""Cost of the adapters doors from Python.

1. `AdapterPlan.transform_obs` per call for a plan with one 224×224×3 uint8
   image and a 7-value state, against the native `apply_obs` of the same plan
   over the same observation converted once (the test hook
   `time_native_apply_obs`): the difference is the binding's conversion cost.
2. A custom transform's `apply` round trip through the served-route registry
   (called from a native thread, which takes the interpreter lock, converts
   the inputs, calls and converts back; hook `time_registry_apply`) against
   a direct Python call of the same callable.

One run; both sides of each pair are timed in the same process, interleaved,
best of several repeats.

    PYTHONPATH=python:build/release/python /usr/bin/python3 bench/python_adapters_bench.py
"""

import importlib
import importlib.util
import json
import sys
import timeit

import numpy as np


def load_modules():
    module = importlib.import_module("tavrel._tavrel")
    spec = importlib.util.spec_from_file_location("tavrel._testing", module.__file__)
    hooks = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(hooks)
    return module, hooks


ENV_TAGS = json.dumps({
    "observation": {
        "cam": {"type": "image", "role": "image/primary"},
        "joints": {"type": "state", "role": "proprio/joint_pos"},
    },
    "action": {"components": [{"role": "action/joint_pos", "dim": 7}]},
})
MODEL_SPEC = json.dumps({
    "input": {
        "image": {"type": "image", "role": "image/primary", "height": 224, "width": 224},
        "state": {"type": "state", "components": ["proprio/joint_pos"]},
        "feat": {"type": "custom", "transform": "bench:feat"},
    },
    "output": {"components": [{"role": "action/joint_pos", "dim": 7}]},
})


def best_seconds(callables, number, repeat):
    best = [float("inf")] * len(callables)
    for _ in range(repeat):
        for i, run in enumerate(callables):
            best[i] = min(best[i], run(number))
    return best


def main():
    t, hooks = load_modules()
    observation_space = t.dict_space_spec({
        "cam": t.box_space_spec(0, 255, [224, 224, 3], "uint8"),
        "joints": t.box_space_spec(-1, 1, [7], "float32"),
    })
    action_space = t.box_space_spec(-1, 1, [7], "float32")
    plan = t.adapters_resolve(ENV_TAGS, observation_space, action_space, MODEL_SPEC)
    image = np.random.default_rng(0).integers(0, 256, (224, 224, 3), dtype=np.uint8)
    raw = {
        "cam": t.Tensor(image.tobytes(), [224, 224, 3], "uint8"),
        "joints": t.Tensor(np.linspace(-1, 1, 7, dtype=np.float32).tobytes(), [7], "float32"),
    }

    binding, native = best_seconds([
        lambda n: timeit.timeit(lambda: plan.transform_obs(raw), number=n) / n,
        lambda n: hooks.time_native_apply_obs(plan, raw, n),
    ], number=2000, repeat=9)
    print(f"transform_obs (binding):         {binding * 1e6:8.2f} us/call")
    print(f"native apply_obs (hook):         {native * 1e6:8.2f} us/call")
    print(f"ratio binding / native:          {binding / native:8.2f}")

    def feat(inputs):
        return inputs["joints"]

    route = hooks.extract_served_route(lambda contract: {"plan": plan, "customs": {"bench:feat": feat}},
                                       observation_space, action_space)
    inputs = {"joints": raw["joints"], "step": 3}
    # All calls of a repeat run on one native thread, so the thread's start
    # is not what is measured.
    registry, kept, direct = best_seconds([
        lambda n: hooks.time_registry_apply(route, "bench:feat", inputs, n),
        lambda n: hooks.time_registry_apply(route, "bench:feat", inputs, n, True),
        lambda n: timeit.timeit(lambda: feat(inputs), number=n) / n,
    ], number=2000, repeat=9)
    print(f"registry apply (native thread):  {registry * 1e6:8.2f} us/call")
    print(f"  same, thread state kept:       {kept * 1e6:8.2f} us/call")
    print(f"direct Python call:              {direct * 1e6:8.2f} us/call")
    print(f"ratio registry / direct:         {registry / direct:8.2f}")
    print(f"ratio kept state / direct:       {kept / direct:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
