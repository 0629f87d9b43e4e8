// The SpaceSpec class's entries and type spec.
#include <variant>

#include "python/core/class_slot.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_int_list.h"
#include "python/core/py_text.h"
#include "python/gym/gym_spaces.h"
#include "python/spaces/space_object.h"
#include "python/spaces/space_spec_object.h"
#include "python/spaces/spec_details.h"
#include "python/values/dtype_names.h"
#include "spaces/space_display.h"

namespace tavrel::python {
namespace {

PyObject* release_or_null(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// Wraps a body that yields a PyResult<PyRef>. The entries of this class only read the spec, which
// is set when the object is made, so the object carries no mutex, unlike Space.
template <class Body>
PyObject* spec_entry(Body body) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* { return release_or_null(body()); });
}

PyObject* spec_get_kind(PyObject* self, void*) {
  return spec_entry([&] { return str_from_utf8(space_kind_name(space_spec_of(self))); });
}
PyObject* spec_get_shape(PyObject* self, void*) {
  return spec_entry([&] { return int64_list(space_spec_of(self).shape); });
}
PyObject* spec_get_dtype(PyObject* self, void*) {
  return spec_entry([&] { return str_from_utf8(dtype_numpy_name(space_spec_of(self).dtype)); });
}

PyObject* spec_details_method(PyObject* self, PyObject*) {
  return spec_entry([&] { return spec_details_to_py(space_spec_of(self), true); });
}
PyObject* spec_to_dict_method(PyObject* self, PyObject*) {
  return spec_entry([&] { return spec_to_py_dict(space_spec_of(self)); });
}
PyObject* spec_to_space_method(PyObject* self, PyObject*) {
  return spec_entry([&]() -> PyResult<PyRef> {
    // The seed is fetched before the Space is built, so a refusal leaves nothing to undo. The new
    // Space gets its own copy of the spec and its own generator, so drawing from it or reseeding
    // it affects neither this object nor other spaces made from it.
    auto seed = fresh_space_seed();
    if (!seed) return py_error();
    return py_space_new(space_spec_of(self), *seed);
  });
}
PyObject* spec_to_gym_space_method(PyObject* self, PyObject*) {
  return spec_entry([&] { return spec_to_gym_space(space_spec_of(self)); });
}
PyObject* spec_repr(PyObject* self) {
  return spec_entry([&] { return str_from_utf8(spaces::fmt_space(space_spec_of(self))); });
}

// The spec is the one member built with placement new, so it is destroyed by hand, and this has to
// come before the memory is freed.
void spec_dealloc(PyObject* self) {
  reinterpret_cast<PySpaceSpecObject*>(self)->spec.~SpaceSpec();
  free_heap_instance(self);
}

PyGetSetDef kSpecGetters[] = {
    {"kind", spec_get_kind, nullptr, nullptr, nullptr},
    {"shape", spec_get_shape, nullptr, nullptr, nullptr},
    {"dtype", spec_get_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text up to the `--` line is the signature that CPython splits off as __text_signature__,
// which inspect reads; it must stay in step with what the function accepts.
PyMethodDef kSpecMethods[] = {
    {"_details", spec_details_method, METH_NOARGS, "_details($self)\n--\n\n"},
    {"_to_dict", spec_to_dict_method, METH_NOARGS, "_to_dict($self)\n--\n\n"},
    {"to_space", spec_to_space_method, METH_NOARGS, "to_space($self)\n--\n\n"},
    {"to_gym_space", spec_to_gym_space_method, METH_NOARGS, "to_gym_space($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSpecSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(spec_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(spec_repr)},
    {Py_tp_methods, kSpecMethods},
    {Py_tp_getset, kSpecGetters},
    {0, nullptr},
};

// The size covers the C++ spec behind the object header, so a single allocation holds both.
// Because Python cannot instantiate the class, instances come from py_space_spec_new, which
// constructs the spec that spec_dealloc later destroys.
PyType_Spec kSpecSpec{
    "tavrel._tavrel.SpaceSpec",
    sizeof(PySpaceSpecObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSpecSlots,
};

}  // namespace

PyType_Spec& space_spec_type_spec() { return kSpecSpec; }

}  // namespace tavrel::python
