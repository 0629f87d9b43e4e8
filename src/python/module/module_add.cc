/*
 * Puts names on the module and lists them in `__all__`. The public functions turn their input into
 * a name object and a value object, and all of them end in add_named, which finds or creates the
 * list, appends the name and sets the attribute. Nothing looks for an earlier entry, so a name
 * added twice to one module is listed twice.
 */
#include "python/module/module_add.h"

#include <string>

#include "python/core/captured_exception.h"
#include "python/core/instance_check.h"
#include "python/core/py_text.h"

namespace tavrel::python {
namespace {

// The module's __all__ as a borrowed-for-the-call list reference.
PyResult<PyRef> module_all_list(PyObject* module) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute leads to a new list; an error of another type from the lookup is
    // passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_error();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) return py_error();
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return py_error();
    return all;
  }
  if (!PyList_Check(all.get())) return raise_not_an_instance(all.get(), "list");
  return all;
}

// A failed append is raised again under its own type with a longer text, so a MemoryError is still
// reported as one. RuntimeError is used only when no type was captured.
PyResult<void> append_to_all(PyObject* all, PyObject* name) {
  if (PyList_Append(all, name) == 0) return {};
  CapturedException error = CapturedException::fetch();
  return raise(error.type() != nullptr ? error.type() : PyExc_RuntimeError,
               "could not append __name__ to __all__: " + error.text());
}

PyResult<void> add_named(PyObject* module, PyObject* name, PyObject* value) {
  auto all = module_all_list(module);
  if (!all) return py_error();
  if (!append_to_all(all->get(), name)) return py_error();
  if (PyObject_SetAttr(module, name, value) != 0) return py_error();
  return {};
}

}  // namespace

PyResult<void> module_add_object(PyObject* module, std::string_view name, PyObject* value) {
  auto name_text = str_from_utf8(name);
  if (!name_text) return py_error();
  return add_named(module, name_text->get(), value);
}

PyResult<void> module_add_str(PyObject* module, std::string_view name, std::string_view value) {
  auto value_text = str_from_utf8(value);
  if (!value_text) return py_error();
  return module_add_object(module, name, value_text->get());
}

PyResult<void> module_add_function(PyObject* module, PyMethodDef* definition) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return py_error();
  // The function object points at `definition` without copying it, so the definition must live as
  // long as the function does.
  PyRef function = PyRef::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
  if (!function) return py_error();
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return py_error();
  if (!PyUnicode_Check(name.get())) return raise_not_an_instance(name.get(), "str");
  return add_named(module, name.get(), function.get());
}

}  // namespace tavrel::python
