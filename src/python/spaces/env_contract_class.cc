// The EnvContract class's entries and type spec.
#include <fmt/format.h>

#include "python/core/class_slot.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/spaces/env_contract_object.h"
#include "python/spaces/space_spec_object.h"
#include "python/spaces/spec_details.h"
#include "python/values/meta_values.h"

namespace tavrel::python {
namespace {

// Turns a result into what the C API expects: a new reference that the caller owns, or null with
// the Python exception already set.
PyObject* contract_release(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// Common path of the getters, to_dict and repr. The body returns a PyResult and runs inside
// noargs_entry, so each of them only has to say how its value is made.
template <class Body>
PyObject* contract_entry(Body body) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* { return contract_release(body()); });
}

PyResult<PyRef> render_mode_or_none(const wire::EnvContract& contract) {
  // An empty mode reads as None in Python, never as an empty string. None is borrowed and not
  // stolen because no new reference to it was made here.
  if (contract.render_mode.empty()) return PyRef::borrow(Py_None);
  return str_from_utf8(contract.render_mode);
}

PyResult<PyRef> metadata_or_none(const wire::EnvContract& contract) {
  if (!contract.metadata) return PyRef::borrow(Py_None);
  return meta_map_to_py(*contract.metadata);
}

// The space, or RuntimeError "remote environment contract missing {name}".
PyResult<const spaces::SpaceSpec*> contract_space(const std::optional<spaces::SpaceSpec>& space,
                                                  std::string_view name) {
  if (!space) return raise(PyExc_RuntimeError, fmt::format("remote environment contract missing {}", name));
  // Points into the contract itself, so it is valid only while the contract lives and is
  // unchanged. The callers use it within the same call and don't keep it.
  return &*space;
}

// Builds a Python object on every read and caches nothing, so reading the attribute twice runs the
// conversion twice.
PyResult<PyRef> contract_space_object(const std::optional<spaces::SpaceSpec>& space, std::string_view name) {
  auto found = contract_space(space, name);
  if (!found) return py_error();
  return py_space_spec_new(**found);
}

// Fills the dict in a fixed order, which Python keeps when iterating. Both spaces are required: if
// either is missing the call raises, and the partly filled dict is released, not returned.
PyResult<PyRef> contract_to_dict(const wire::EnvContract& contract) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  // Takes the conversion's result directly, so a failed conversion and a failed insertion both
  // come out as false. PyDict_SetItemString adds its own reference, so the one held by value is
  // dropped on return.
  auto put = [&](const char* key, PyResult<PyRef> value) -> bool {
    return value && PyDict_SetItemString(dict.get(), key, value->get()) == 0;
  };
  // The || chain stops at the first failure, so no further conversion runs while an exception is
  // pending.
  if (!put("id", str_from_utf8(contract.id)) || !put("render_mode", render_mode_or_none(contract)) ||
      !put("num_envs", PyRef::steal(PyLong_FromUnsignedLong(contract.num_envs))) ||
      !put("metadata", metadata_or_none(contract))) {
    return py_error();
  }
  // The observation space is looked up first, so a contract with neither space raises the error
  // that names observation_space.
  auto observation = contract_space(contract.observation_space, "observation_space");
  if (!observation || !put("observation_space", spec_to_py_dict(**observation))) return py_error();
  auto action = contract_space(contract.action_space, "action_space");
  if (!action || !put("action_space", spec_to_py_dict(**action))) return py_error();
  return dict;
}

PyObject* contract_get_id(PyObject* self, void*) {
  return contract_entry([&] { return str_from_utf8(env_contract_of(self).id); });
}
// Serves both the "env" and "spec" attributes. It makes another contract object from the same
// record instead of returning self.
PyObject* contract_get_copy(PyObject* self, void*) {
  return contract_entry([&] { return env_contract_from_proto(env_contract_of(self)); });
}
PyObject* contract_get_render_mode(PyObject* self, void*) {
  return contract_entry([&] { return render_mode_or_none(env_contract_of(self)); });
}
PyObject* contract_get_num_envs(PyObject* self, void*) {
  return contract_entry([&]() -> PyResult<PyRef> {
    PyObject* count = PyLong_FromUnsignedLong(env_contract_of(self).num_envs);
    // Checked before the reference is wrapped, so a failed allocation is reported as the pending
    // Python error.
    if (count == nullptr) return py_error();
    return PyRef::steal(count);
  });
}
PyObject* contract_get_metadata(PyObject* self, void*) {
  return contract_entry([&] { return metadata_or_none(env_contract_of(self)); });
}
PyObject* contract_get_observation_space(PyObject* self, void*) {
  return contract_entry(
      [&] { return contract_space_object(env_contract_of(self).observation_space, "observation_space"); });
}
PyObject* contract_get_action_space(PyObject* self, void*) {
  return contract_entry([&] { return contract_space_object(env_contract_of(self).action_space, "action_space"); });
}
// The second parameter is there for the C calling convention; with METH_NOARGS Python passes null.
PyObject* contract_to_dict_method(PyObject* self, PyObject*) {
  return contract_entry([&] { return contract_to_dict(env_contract_of(self)); });
}
PyObject* contract_repr(PyObject* self) {
  return contract_entry([&] {
    const wire::EnvContract& contract = env_contract_of(self);
    // The id goes in without quotes, for example EnvContract(id=demo, num_envs=4).
    return str_from_utf8(fmt::format("EnvContract(id={}, num_envs={})", contract.id, contract.num_envs));
  });
}

// The contract is a C++ object inside a Python one, so its destructor has to be called by hand,
// before the instance's memory is given up.
void contract_dealloc(PyObject* self) {
  reinterpret_cast<PyEnvContractObject*>(self)->contract.~EnvContract();
  free_heap_instance(self);
}

// Null setters make each attribute read-only, and the all-null entry marks the end of the table
// for Python.
PyGetSetDef kContractGetters[] = {
    {"id", contract_get_id, nullptr, nullptr, nullptr},
    {"env", contract_get_copy, nullptr, nullptr, nullptr},
    {"spec", contract_get_copy, nullptr, nullptr, nullptr},
    {"render_mode", contract_get_render_mode, nullptr, nullptr, nullptr},
    {"num_envs", contract_get_num_envs, nullptr, nullptr, nullptr},
    {"metadata", contract_get_metadata, nullptr, nullptr, nullptr},
    {"observation_space", contract_get_observation_space, nullptr, nullptr, nullptr},
    {"action_space", contract_get_action_space, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kContractMethods[] = {
    {"to_dict", contract_to_dict_method, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kContractSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(contract_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(contract_repr)},
    {Py_tp_methods, kContractMethods},
    {Py_tp_getset, kContractGetters},
    {0, nullptr},
};

// Calling the class from Python raises TypeError, so instances come only from C++ code. Without
// the base-type flag it can't be subclassed either.
PyType_Spec kContractSpec{
    "tavrel._tavrel.EnvContract",
    sizeof(PyEnvContractObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kContractSlots,
};

}  // namespace

// The spec has internal linkage, so this is how other files reach it. It is static, so the
// reference stays valid for as long as the program runs.
PyType_Spec& env_contract_type_spec() { return kContractSpec; }

}  // namespace tavrel::python
