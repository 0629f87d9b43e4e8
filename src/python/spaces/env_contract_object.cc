/*
 * Creates the EnvContract class object on first use and wraps a wire contract in new instances of
 * it.
 */
#include "python/spaces/env_contract_object.h"

#include <new>

#include "python/core/class_slot.h"

namespace tavrel::python {

PyResult<PyTypeObject*> env_contract_type() {
  static PyObject* slot = nullptr;
  return type_from_spec_once(slot, env_contract_type_spec(), "EnvContract");
}

PyResult<PyRef> py_env_contract_new(wire::EnvContract contract) {
  auto type = env_contract_type();
  if (!type) return py_error();
  PyObject* object = PyType_GenericAlloc(*type, 0);
  if (object == nullptr) return py_error();
  // The allocator returns zeroed memory, not a live C++ object, so the contract is constructed in
  // place instead of being assigned.
  new (&reinterpret_cast<PyEnvContractObject*>(object)->contract) wire::EnvContract(std::move(contract));
  return PyRef::steal(object);
}

PyResult<PyRef> env_contract_from_proto(const wire::EnvContract& contract) { return py_env_contract_new(contract); }

}  // namespace tavrel::python
