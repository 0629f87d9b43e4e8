/*
 * Defines the _testing module and fills it when it is executed. The static definition carries one
 * exec slot, which walks the hook tables of the areas in order, adds each entry as a function and
 * finally adds the Tensor class. The first failure ends the step with -1 and leaves the Python
 * exception set, so the import fails.
 */
#include "python/testing/hooks_module.h"

#include "python/module/module_add.h"
#include "python/tensor/tensor_object.h"

namespace tavrel::python::testing {
namespace {

int hooks_exec(PyObject* module) {
  for (auto definitions : {core_hook_definitions(), tensor_hook_definitions(), values_hook_definitions(),
                           spaces_hook_definitions(), server_hook_definitions(), cli_hook_definitions(),
                           backend_hook_definitions(),
                           backend_operation_hook_definitions(), adapters_hook_definitions(),
                           env_client_hook_definitions(), model_hook_definitions(), model_serve_hook_definitions(),
                           client_hook_definitions(), run_local_hook_definitions()}) {
    for (PyMethodDef& definition : definitions) {
      // The pointer leads into the area's own table, not to a copy, because a span refers to the
      // original entries.
      if (!module_add_function(module, &definition)) return -1;
    }
  }
  // The class until the module registers it.
  auto tensor = tensor_type();
  if (!tensor || !module_add_object(module, "Tensor", reinterpret_cast<PyObject*>(*tensor))) return -1;
  return 0;
}

PyModuleDef_Slot kHooksSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(hooks_exec)},
    {0, nullptr},
};

PyModuleDef kHooksDefinition = {
    PyModuleDef_HEAD_INIT, "_testing", "", 0, nullptr, kHooksSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyModuleDef* hooks_module_definition() { return &kHooksDefinition; }

}  // namespace tavrel::python::testing
