/*
 * Fills the module with the space classes and the functions that build specs. Each class object is
 * obtained from its own accessor and then added under its name. A failure ends the work at once,
 * and entries added before it are not taken back here.
 */
#include "python/spaces/register_spaces.h"

#include "python/module/module_add.h"
#include "python/spaces/env_contract_object.h"
#include "python/spaces/space_object.h"
#include "python/spaces/space_spec_functions.h"
#include "python/spaces/space_spec_object.h"
#include "python/tensor/tensor_object.h"

namespace tavrel::python {
namespace {

PyResult<void> add_class(PyObject* module, std::string_view name, PyResult<PyTypeObject*> (*type)()) {
  auto object = type();
  if (!object) return py_error();
  return module_add_object(module, name, reinterpret_cast<PyObject*>(*object));
}

}  // namespace

PyResult<void> register_spaces(PyObject* module) {
  if (!add_class(module, "SpaceSpec", space_spec_type)) return py_error();
  if (!add_class(module, "EnvContract", env_contract_type)) return py_error();
  if (!add_class(module, "Space", space_type)) return py_error();
  if (!add_class(module, "Tensor", tensor_type)) return py_error();
  // By reference, because a function object made from a PyMethodDef keeps pointing at it, and a
  // copy would end with each turn.
  for (PyMethodDef& definition : space_spec_function_definitions()) {
    if (!module_add_function(module, &definition)) return py_error();
  }
  return {};
}

}  // namespace tavrel::python
