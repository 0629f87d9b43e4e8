/*
 * Joins a model's Python callables to a new engine through a worker and an optional configure
 * hook.
 */
#include "python/model/model_engine_from_pymodel.h"

#include "python/core/gil.h"
#include "python/model/configure_hook.h"
#include "python/model/py_model_object.h"
#include "python/model/py_model_worker.h"

namespace tavrel::python {

std::shared_ptr<model::ModelEngine> model_engine_from_pymodel(const PyModelState& model, base::Runtime& runtime,
                                                              std::shared_ptr<KeptException> kept) {
  std::shared_ptr<PyModelWorker> worker = py_model_worker_new(model, std::move(kept));
  std::shared_ptr<PyConfigureHook> hook;
  {
    // Sharing configure_fn changes a Python reference count, which needs the lock; the block gives
    // it back before the engine is built.
    GilAcquire gil;
    // Without configure_fn the hook stays null and is passed to the engine as such.
    if (model.configure_fn) hook = std::make_shared<PyConfigureHook>(runtime, model.configure_fn.share());
  }
  return model::engine_new(runtime, std::move(worker), std::move(hook));
}

}  // namespace tavrel::python
