// The Space class's entries and type spec.
#include <array>
#include <mutex>

#include "python/core/class_slot.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/spaces/space_object.h"
#include "python/spaces/space_spec_object.h"
#include "python/spaces/spec_details.h"
#include "python/values/dtype_names.h"
#include "python/values/value_decode.h"
#include "python/values/value_encode.h"
#include "spaces/sample_spec.h"
#include "spaces/space_display.h"
#include "spaces/value_check.h"

namespace tavrel::python {
namespace {

// Unchecked cast: CPython's descriptors verify the type of self before they call a getter or
// method of this class.
PySpaceObject* space_of(PyObject* self) { return reinterpret_cast<PySpaceObject*>(self); }

// Gives the reference away to the caller, or turns a failed result into the null by which CPython
// learns that an exception is set.
PyObject* space_release(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// Runs a body that yields a PyResult<PyRef> through the common entry wrapper, so getters and
// methods without arguments only have to build their result. The methods with arguments go through
// vectorcall_entry instead.
template <class Body>
PyObject* space_entry(Body body) {
  return noargs_entry(nullptr, AccessMode::Shared, [&]() -> PyObject* { return space_release(body()); });
}

PyObject* space_get_spec(PyObject* self, void*) {
  // py_space_spec_new takes the spec by value, so the returned object holds a copy and stays
  // usable after this Space is gone.
  return space_entry([&] { return py_space_spec_new(space_of(self)->spec); });
}
PyObject* space_get_kind(PyObject* self, void*) {
  return space_entry([&] { return str_from_utf8(space_kind_name(space_of(self)->spec)); });
}
PyObject* space_get_shape(PyObject* self, void*) {
  return space_entry([&]() -> PyResult<PyRef> {
    const auto& shape = space_of(self)->spec.shape;
    // Each read makes a new list, so a caller that changes it does not touch the spec.
    // PyList_Append takes a reference of its own, which is why item can be released at the end of
    // each turn.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return py_error();
    for (const std::int64_t dim : shape) {
      PyRef item = PyRef::steal(PyLong_FromLongLong(dim));
      if (!item || PyList_Append(list.get(), item.get()) != 0) return py_error();
    }
    return list;
  });
}
PyObject* space_get_dtype(PyObject* self, void*) {
  return space_entry([&] { return str_from_utf8(dtype_numpy_name(space_of(self)->spec.dtype)); });
}

// PyNumber_Index takes ints and objects with __index__ but refuses floats, so 3.0 is a TypeError.
// The integer must then lie in 0 to 2^64 - 1; a negative or larger one raises OverflowError.
PyResult<std::uint64_t> convert_seed(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return py_error();
  const unsigned long long seed = PyLong_AsUnsignedLongLong(index.get());
  // The error value is also a legal seed, 18446744073709551615, so only a pending exception tells
  // the two apart.
  if (seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
  return seed;
}

constexpr std::array<std::string_view, 1> kSeedParams{"seed"};
constexpr Signature kSeedSignature{"Space.seed", kSeedParams, 0, {}};

PyObject* space_seed_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kSeedSignature, nullptr, AccessMode::Shared, args, nargs, kwnames,
                          [&](const BoundArgs& bound) -> PyObject* {
                            // An omitted seed and an explicit None both lead to a freshly drawn
                            // one.
                            PyResult<std::uint64_t> seed = bound.unless_none(0) != nullptr
                                                               ? convert_param(bound[0], "seed", convert_seed)
                                                               : fresh_space_seed();
                            if (!seed) return nullptr;
                            // The new generator is built before locking, which leaves only the
                            // assignment under the mutex.
                            spaces::SampleRng fresh = spaces::seed_generator(*seed);
                            {
                              std::lock_guard lock(space_of(self)->rng_mutex);
                              space_of(self)->rng = fresh;
                            }
                            // The seed in use is returned even when it was drawn here, so a caller
                            // who passed none can seed with the same number later.
                            return PyLong_FromUnsignedLongLong(*seed);
                          });
}

PyObject* space_sample_method(PyObject* self, PyObject*) {
  return space_entry([&]() -> PyResult<PyRef> {
    PySpaceObject* space = space_of(self);
    auto value = [&] {
      // Only the draw holds the mutex; see space_object.h.
      std::unique_lock lock(space->rng_mutex);
      // A long draw (a huge Text) looks at signals now and then, so Ctrl+C
      // ends it. Python's handlers run without the mutex: one may switch
      // threads, and another thread's sample must not wait for the mutex
      // with the interpreter lock held.
      const spaces::SampleCheck keep_going = [&lock] {
        // This unlock and relock is why the draw uses unique_lock and not lock_guard. The mutex is
        // held again on return even when a handler raised, so sample_spec resumes with the
        // generator guarded. Off the main thread PyErr_CheckSignals runs no handlers and returns
        // 0, so the draw simply goes on.
        lock.unlock();
        const bool raised = PyErr_CheckSignals() != 0;
        lock.lock();
        return !raised;
      };
      return spaces::sample_spec(space->spec, space->rng, keep_going);
    }();
    // KeyboardInterrupt (or whatever a handler raised) stands as raised.
    if (!value && PyErr_Occurred() != nullptr) return py_error();
    // No Python exception is pending at this point, so the failure is the sampler's own error and
    // still has to be raised.
    if (!value) return raise(PyExc_ValueError, spaces::fmt_validation_error(value.error()));
    return value_to_py(*value, space->spec, tensor_leaf_fn());
  });
}

constexpr std::array<std::string_view, 1> kContainsParams{"value"};
constexpr Signature kContainsSignature{"Space.contains", kContainsParams, 1, {}};

PyObject* space_contains_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kContainsSignature, nullptr, AccessMode::Shared, args, nargs, kwnames,
                          [&](const BoundArgs& bound) -> PyObject* {
                            const spaces::SpaceSpec& spec = space_of(self)->spec;
                            auto value = py_to_value(bound[0], spec, true);
                            // A value that cannot be converted counts as not contained: whatever
                            // exception the conversion set is cleared and the answer is False.
                            if (!value) {
                              PyErr_Clear();
                              Py_RETURN_FALSE;
                            }
                            // Conversion alone does not settle membership, as a converted value
                            // still has to pass validation against the spec.
                            return PyBool_FromLong(spaces::validate_value(spec, *value).is_valid() ? 1 : 0);
                          });
}

PyObject* space_repr(PyObject* self) {
  return space_entry([&] { return str_from_utf8(spaces::fmt_space(space_of(self)->spec)); });
}

// Undoes py_space_new. CPython knows nothing of the members built with placement new, so they are
// destroyed by hand, in reverse order of construction, before the memory is freed.
void space_dealloc(PyObject* self) {
  PySpaceObject* space = space_of(self);
  space->rng.~SampleRng();
  space->rng_mutex.~mutex();
  space->spec.~SpaceSpec();
  free_heap_instance(self);
}

// The null setters make the attributes read-only from Python, and the all-null entry marks the end
// of the table.
PyGetSetDef kSpaceGetters[] = {
    {"spec", space_get_spec, nullptr, nullptr, nullptr},
    {"kind", space_get_kind, nullptr, nullptr, nullptr},
    {"shape", space_get_shape, nullptr, nullptr, nullptr},
    {"dtype", space_get_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions with the fast-call keyword layout take four arguments, unlike a plain PyCFunction, and
// so need the cast; sample already has the plain two-argument form.
PyMethodDef kSpaceMethods[] = {
    {"seed", as_py_cfunction<space_seed_method>(), METH_FASTCALL | METH_KEYWORDS, "seed($self, seed=None)\n--\n\n"},
    {"sample", space_sample_method, METH_NOARGS, "sample($self)\n--\n\n"},
    {"contains", as_py_cfunction<space_contains_method>(), METH_FASTCALL | METH_KEYWORDS,
     "contains($self, value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSpaceSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(space_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(space_repr)},
    {Py_tp_methods, kSpaceMethods},
    {Py_tp_getset, kSpaceGetters},
    {0, nullptr},
};

// With instantiation disallowed, Python code cannot obtain a Space whose C++ members were never
// constructed. The base-type flag is absent, so the class cannot be subclassed either.
PyType_Spec kSpaceSpec{
    "tavrel._tavrel.Space",
    sizeof(PySpaceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSpaceSlots,
};

}  // namespace

PyType_Spec& space_type_spec() { return kSpaceSpec; }

}  // namespace tavrel::python
