// A fresh model engine over a PyModel: its own worker and, when the model
// has configure_fn, its own configure hook. Every serve and local run builds
// one, so nothing of one call's routes reaches another.
#pragma once

#include <memory>

#include "base/runtime.h"
#include "model/engine/model_engine.h"
#include "python/model/kept_exception.h"

namespace tavrel::python {

struct PyModelState;

// Takes the interpreter lock itself for the new references (any thread,
// with or without the lock). `runtime` runs the engine's model calls and
// must outlive the engine. The exceptions of the model's callables are
// logged with their tracebacks, or kept in `kept` when given (a local run).
std::shared_ptr<model::ModelEngine> model_engine_from_pymodel(const PyModelState& model, base::Runtime& runtime,
                                                              std::shared_ptr<KeptException> kept = nullptr);

}  // namespace tavrel::python
