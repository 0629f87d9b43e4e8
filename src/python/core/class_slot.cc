#include "python/core/class_slot.h"

#include <string>

#include "python/core/captured_exception.h"

namespace tavrel::python {

PyResult<PyTypeObject*> type_from_spec_once(PyObject*& slot, PyType_Spec& spec, std::string_view class_name) {
  if (slot != nullptr) return reinterpret_cast<PyTypeObject*>(slot);
  PyObject* created = PyType_FromSpec(&spec);
  if (created == nullptr) {
    CapturedException error = CapturedException::fetch();
    return raise(PyExc_RuntimeError,
                 "cannot create the type object of class " + std::string(class_name) + ": " + error.text());
  }
  slot = created;  // owned by the slot for the process lifetime
  return reinterpret_cast<PyTypeObject*>(slot);
}

void free_heap_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_function = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_function(self);
  // Instances of heap types hold a reference to their type.
  Py_DECREF(type);
}

}  // namespace tavrel::python
