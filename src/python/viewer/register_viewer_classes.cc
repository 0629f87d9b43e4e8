/*
 * Walks a two-row table of type names and getters, fetching each type and adding it to the module
 * under its name; the first failure ends the walk and leaves any earlier addition in place.
 */
#include "python/viewer/register_viewer_classes.h"

#include <string_view>

#include "python/module/module_add.h"
#include "python/viewer/py_video_writer_object.h"
#include "python/viewer/py_viewer_object.h"

namespace tavrel::python {

PyResult<void> register_viewer_classes(PyObject* module) {
  struct Row {
    std::string_view name;
    PyResult<PyTypeObject*> (*type)();
  };
  for (const Row& row : {Row{"PyViewer", py_viewer_type}, Row{"PyVideoWriter", py_video_writer_type}}) {
    auto object = row.type();
    if (!object) return py_error();
    if (!module_add_object(module, row.name, reinterpret_cast<PyObject*>(*object))) return py_error();
  }
  return {};
}

}  // namespace tavrel::python
