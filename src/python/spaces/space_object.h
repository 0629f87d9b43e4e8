// The Python class `Space` ("tavrel._tavrel.Space"): a spec copy and a
// sampling generator of its own, for drawing values and testing membership.
//
// Every member is a shared call under the interpreter lock. The generator
// is guarded by the object's mutex, held only for the draw itself (a seed
// replaces it between two draws): Python objects are allocated after the
// mutex is released, because an allocation may run a finaliser that
// switches threads, and a second `sample` waiting on the mutex with the
// interpreter lock held would then hang both. For the same reason a long
// draw (a huge Text) lets the mutex go while it looks at signals, so a draw
// of another thread, or a seed, may come in between its parts.
#pragma once

#include <mutex>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/chacha_rng.h"
#include "spaces/space_spec.h"

namespace tavrel::python {

struct PySpaceObject {
  PyObject_HEAD
  spaces::SpaceSpec spec;
  std::mutex rng_mutex;
  spaces::SampleRng rng;  // guarded by rng_mutex
};

PyResult<PyTypeObject*> space_type();

// Wraps a spec and a generator seeded from `seed` in a new instance (`py_space_new`).
PyResult<PyRef> py_space_new(spaces::SpaceSpec spec, std::uint64_t seed);

// A fresh 64-bit seed from the calling thread's own generator, keyed from
// the operating system's random source on the thread's first need;
// RuntimeError when that source refuses.
PyResult<std::uint64_t> fresh_space_seed();

PyType_Spec& space_type_spec();

}  // namespace tavrel::python
