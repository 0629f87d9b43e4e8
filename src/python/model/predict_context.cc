/*
 * Two one-entry caches, one for the id string and one for the seed object, are compared with the
 * incoming episode and refreshed separately, then a new dict is filled from both.
 */
#include "python/model/predict_context.h"

#include "python/core/py_attr.h"
#include "python/core/py_text.h"

namespace tavrel::python {

PyResult<PyRef> PredictContexts::dict_for(const wire::model_pb::EpisodeInfo* episode) {
  const std::string_view episode_id = episode != nullptr ? std::string_view(episode->episode_id) : std::string_view();
  const std::optional<std::int64_t> seed = episode != nullptr ? episode->seed : std::nullopt;
  // The test of id_ covers the first call: an empty id already equals the default episode_id_, and
  // without it a null would go into the dict.
  if (!id_ || episode_id != episode_id_) {
    auto id = str_from_utf8(episode_id);
    if (!id) return py_error();
    // Assigned only once the new string exists, so a failure leaves the previous id and object
    // paired.
    id_ = std::move(*id);
    episode_id_.assign(episode_id);
  }
  if (!seed_ || seed != seed_value_) {
    PyRef made = seed ? PyRef::steal(PyLong_FromLongLong(*seed)) : PyRef::borrow(Py_None);
    if (!made) return py_error();
    seed_ = std::move(made);
    seed_value_ = seed;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  // Interned keys: made once, not once a predict.
  PyObject* const id_key = interned<"episode_id">();
  PyObject* const seed_key = interned<"episode_seed">();
  if (id_key == nullptr || seed_key == nullptr) {
    PyErr_NoMemory();
    return py_error();
  }
  if (PyDict_SetItem(dict.get(), id_key, id_.get()) != 0) return py_error();
  if (PyDict_SetItem(dict.get(), seed_key, seed_.get()) != 0) return py_error();
  return dict;
}

}  // namespace tavrel::python
