// The Python class `EnvContract` ("tavrel._tavrel.EnvContract"): an
// immutable object holding the contract an environment publishes.
#pragma once

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "wire/contract_conversion.h"

namespace tavrel::python {

struct PyEnvContractObject {
  PyObject_HEAD
  wire::EnvContract contract;
};

PyResult<PyTypeObject*> env_contract_type();

// A new instance holding a copy of the contract (`env_contract_from_proto`,
// through `py_env_contract_new`).
PyResult<PyRef> env_contract_from_proto(const wire::EnvContract& contract);
PyResult<PyRef> py_env_contract_new(wire::EnvContract contract);

inline const wire::EnvContract& env_contract_of(PyObject* self) {
  return reinterpret_cast<PyEnvContractObject*>(self)->contract;
}

PyType_Spec& env_contract_type_spec();

}  // namespace tavrel::python
