/*
 * Creates and recognises the Python objects that carry a resolved plan. The type is fetched
 * through a static slot, and a new object takes over the plan along with the keys it reads.
 */
#include "python/adapters/adapter_plan_object.h"

#include <new>
#include <utility>

#include "python/core/class_slot.h"

namespace tavrel::python {

PyResult<PyTypeObject*> adapter_plan_type() {
  static PyObject* slot = nullptr;
  return type_from_spec_once(slot, adapter_plan_type_spec(), "AdapterPlan");
}

PyResult<PyRef> py_adapter_plan_new(adapters::AdapterPlan plan) {
  auto type = adapter_plan_type();
  if (!type) return py_error();
  std::shared_ptr<const adapters::AdapterPlan> shared;
  std::vector<std::string> keys;
  try {
    shared = std::make_shared<const adapters::AdapterPlan>(std::move(plan));
    const auto referenced = adapters::collect_referenced_obs_keys(*shared);
    keys.assign(referenced.begin(), referenced.end());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return py_error();
  }
  // Work that can throw is done before this allocation. From here on only moves that cannot throw
  // remain, so plan_dealloc never meets members that were not built.
  PyObject* object = PyType_GenericAlloc(*type, 0);
  if (object == nullptr) return py_error();
  auto* self = adapter_plan_of(object);
  // The allocation is raw memory, so the members are constructed in place, not assigned.
  new (&self->plan) std::shared_ptr<const adapters::AdapterPlan>(std::move(shared));
  new (&self->referenced_keys) std::vector<std::string>(std::move(keys));
  return PyRef::steal(object);
}

const PyAdapterPlanObject* adapter_plan_or_null(PyObject* object) {
  auto type = adapter_plan_type();
  if (!type) {
    // Clears the error so that null has one meaning for the caller.
    PyErr_Clear();
    return nullptr;
  }
  return PyObject_TypeCheck(object, *type) ? adapter_plan_of(object) : nullptr;
}

}  // namespace tavrel::python
