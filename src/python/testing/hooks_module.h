// tavrel._testing: internal operations of the module exposed to the Python
// tests, compiled into the same extension module (so it shares every
// process-wide slot) only when TAVREL_TEST_HOOKS is on. Tests load it from
// tavrel._tavrel.__file__ under the name "tavrel._testing".
#pragma once

#include <span>

#include "python/core/python_api.h"

namespace tavrel::python::testing {

PyModuleDef* hooks_module_definition();

// The hooks of each area, added in this order by the module's exec step.
std::span<PyMethodDef> core_hook_definitions();
std::span<PyMethodDef> tensor_hook_definitions();
std::span<PyMethodDef> values_hook_definitions();
std::span<PyMethodDef> spaces_hook_definitions();
std::span<PyMethodDef> server_hook_definitions();
std::span<PyMethodDef> cli_hook_definitions();
std::span<PyMethodDef> backend_hook_definitions();
std::span<PyMethodDef> backend_operation_hook_definitions();
std::span<PyMethodDef> adapters_hook_definitions();
std::span<PyMethodDef> env_client_hook_definitions();
std::span<PyMethodDef> model_hook_definitions();
std::span<PyMethodDef> model_serve_hook_definitions();
std::span<PyMethodDef> client_hook_definitions();
std::span<PyMethodDef> run_local_hook_definitions();

}  // namespace tavrel::python::testing
