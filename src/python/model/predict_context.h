// The context dict every predict callable of a PyModel receives.
#pragma once

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "wire/model_pb.h"

namespace tavrel::python {

// A new dict with exactly "episode_id" (str) and "episode_seed" (int or
// None), in that order: ("", None) without an episode, the seed None for an
// episode without one. Needs the lock.
PyResult<PyRef> predict_context_dict(const wire::model_pb::EpisodeInfo* episode);

}  // namespace tavrel::python
