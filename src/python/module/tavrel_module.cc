#include "python/module/tavrel_module.h"

#include "base/version.h"
#include "python/adapters/adapters_functions.h"
#include "python/cli/run_cli_function.h"
#include "python/client/register_client_classes.h"
#include "python/core/instance_check.h"
#include "python/model/py_model_client_object.h"
#include "python/model/py_model_object.h"
#include "python/module/exceptions.h"
#include "python/module/exit_gate_hook.h"
#include "python/module/module_add.h"
#include "python/module/peer_info_function.h"
#include "python/sandbox/sandbox_functions.h"
#include "python/server/register_server_classes.h"
#include "python/spaces/register_spaces.h"
#include "python/viewer/register_viewer_classes.h"

namespace tavrel::python {
namespace {

PyResult<void> add_exception(PyObject* module, std::string_view name, PyResult<PyObject*> (*accessor)()) {
  auto exception = accessor();
  if (!exception) return py_error();
  return module_add_object(module, name, *exception);
}

PyResult<void> add_class(PyObject* module, std::string_view name, PyResult<PyTypeObject*> (*type)()) {
  auto object = type();
  if (!object) return py_error();
  return module_add_object(module, name, reinterpret_cast<PyObject*>(*object));
}

PyModuleDef_Slot kTavrelModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tavrel_exec_module)},
    {0, nullptr},
};

PyModuleDef kTavrelModuleDefinition = {
    PyModuleDef_HEAD_INIT,
    "_tavrel",
    "",
    0,
    nullptr,
    kTavrelModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyModuleDef* tavrel_module_definition() { return &kTavrelModuleDefinition; }

int tavrel_exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_not_an_instance(module, "module");
    return -1;
  }
  // Not a name of the module: in place before any of its threads can take
  // the interpreter lock.
  if (!register_exit_gate_hook()) return -1;
  return tavrel_module_body(module) ? 0 : -1;
}

// One add step per row of the registration order; a row joins in its place
// when the class or function it adds is built.
PyResult<void> tavrel_module_body(PyObject* module) {
  // Rows 1-2: the package version and workflow edition the handshake reports.
  if (!module_add_str(module, "__version__", base::kVersion)) return py_error();
  if (!module_add_str(module, "__build__", base::kBuild)) return py_error();
  // Rows 3-5: the exceptions, base first.
  if (!add_exception(module, "TavrelException", tavrel_exception)) return py_error();
  if (!add_exception(module, "ProtocolException", protocol_exception)) return py_error();
  if (!add_exception(module, "EnvironmentException", environment_exception)) return py_error();
  // Rows 6-17: the space classes, Tensor and the spec functions.
  if (!register_spaces(module)) return py_error();
  // Rows 18-20: the serve options and the two server classes.
  if (!register_server_classes(module)) return py_error();
  // Row 21.
  if (!add_class(module, "PyModel", py_model_type)) return py_error();
  // Row 22.
  if (!add_class(module, "PyModelClient", py_model_client_type)) return py_error();
  // Rows 23-24: the environment clients.
  if (!register_client_classes(module)) return py_error();
  // Rows 25-26: the viewer and the video writer.
  if (!register_viewer_classes(module)) return py_error();
  // Row 27.
  if (!module_add_function(module, run_cli_definition())) return py_error();
  // Row 28.
  if (!module_add_function(module, set_python_peer_info_definition())) return py_error();
  // Rows 29-31: the sandbox functions.
  if (!register_sandbox_functions(module)) return py_error();
  // Rows 32-38: the adapter constants, Advisory, AdapterPlan and the four adapters functions.
  if (!register_adapters(module)) return py_error();
  return {};
}

}  // namespace tavrel::python
