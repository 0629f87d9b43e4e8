#include "python/model/predict_context.h"

#include "python/core/py_attr.h"
#include "python/core/py_text.h"

namespace tavrel::python {

PyResult<PyRef> predict_context_dict(const wire::model_pb::EpisodeInfo* episode) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  auto id = str_from_utf8(episode != nullptr ? std::string_view(episode->episode_id) : std::string_view());
  if (!id) return py_error();
  PyRef seed =
      episode != nullptr && episode->seed ? PyRef::steal(PyLong_FromLongLong(*episode->seed)) : PyRef::borrow(Py_None);
  if (!seed) return py_error();
  // Interned keys: made once, not once a predict.
  PyObject* const id_key = interned<"episode_id">();
  PyObject* const seed_key = interned<"episode_seed">();
  if (id_key == nullptr || seed_key == nullptr) {
    PyErr_NoMemory();
    return py_error();
  }
  if (PyDict_SetItem(dict.get(), id_key, id->get()) != 0) return py_error();
  if (PyDict_SetItem(dict.get(), seed_key, seed.get()) != 0) return py_error();
  return dict;
}

}  // namespace tavrel::python
