/*
 * Puts the server classes into the module by walking a small table of names and type getters,
 * calling each getter only when its row comes up.
 */
#include "python/server/register_server_classes.h"

#include <string_view>

#include "python/module/module_add.h"
#include "python/server/py_env_server_object.h"
#include "python/server/serve_options_object.h"

namespace tavrel::python {

PyResult<void> register_server_classes(PyObject* module) {
  struct Row {
    std::string_view name;
    PyResult<PyTypeObject*> (*type)();
  };
  for (const Row& row : {Row{"ServeOptions", serve_options_type}, Row{"PyEnvServer", py_env_server_type},
                         Row{"PyVectorEnvServer", py_vector_env_server_type}}) {
    auto object = row.type();
    // Stops at the first failure; classes added by earlier rows stay in the module.
    if (!object) return py_error();
    if (!module_add_object(module, row.name, reinterpret_cast<PyObject*>(*object))) return py_error();
  }
  return {};
}

}  // namespace tavrel::python
