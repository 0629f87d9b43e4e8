/*
 * Walks a table of names and type getters, fetching each type just before it is added to the
 * module. The first failure ends the walk, and classes added before it are not taken back.
 */
#include "python/client/register_client_classes.h"

#include <string_view>

#include "python/client/env_client_object.h"
#include "python/module/module_add.h"

namespace tavrel::python {

PyResult<void> register_client_classes(PyObject* module) {
  struct Row {
    std::string_view name;
    PyResult<PyTypeObject*> (*type)();
  };
  for (const Row& row : {Row{"PyEnvClient", py_env_client_type}, Row{"PyVectorEnvClient", py_vector_env_client_type}}) {
    auto object = row.type();
    if (!object) return py_error();
    if (!module_add_object(module, row.name, reinterpret_cast<PyObject*>(*object))) return py_error();
  }
  return {};
}

}  // namespace tavrel::python
