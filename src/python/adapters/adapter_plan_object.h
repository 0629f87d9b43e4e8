// The Python class `AdapterPlan` ("tavrel._tavrel.AdapterPlan"): a handle
// on one resolved, immutable adapter plan. Made only by adapters_resolve;
// Python can neither instantiate nor subclass it. The plan never changes;
// a served route read from a configure_fn takes its own copy of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter_plan.h"
#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

struct PyAdapterPlanObject {
  PyObject_HEAD
  std::shared_ptr<const adapters::AdapterPlan> plan;
  // collect_referenced_obs_keys of the plan, ascending, worked out once:
  // transform_obs asks it on every call.
  std::vector<std::string> referenced_keys;
};

PyResult<PyTypeObject*> adapter_plan_type();

// Wraps a plan in a new instance (`py_adapter_plan_new`).
PyResult<PyRef> py_adapter_plan_new(adapters::AdapterPlan plan);

// The object's plan when it is an AdapterPlan, else null (no error set).
const PyAdapterPlanObject* adapter_plan_or_null(PyObject* object);

inline PyAdapterPlanObject* adapter_plan_of(PyObject* self) { return reinterpret_cast<PyAdapterPlanObject*>(self); }

PyType_Spec& adapter_plan_type_spec();

}  // namespace tavrel::python
