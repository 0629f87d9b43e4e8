// The context dict every predict callable of a PyModel receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "wire/model_pb.h"

namespace tavrel::python {

// Makes the context dicts of one model's predicts: a new dict each time
// with exactly "episode_id" (str) and "episode_seed" (int or None), in that
// order: ("", None) without an episode, the seed None for an episode
// without one. The id and seed objects of the latest episode are kept and
// put into the following dicts of that episode, not made again for each
// predict. Every call needs the lock.
class PredictContexts {
 public:
  PyResult<PyRef> dict_for(const wire::model_pb::EpisodeInfo* episode);

 private:
  std::string episode_id_;
  std::optional<std::int64_t> seed_value_;
  PyRef id_;    // episode_id_ as a str, once made
  PyRef seed_;  // seed_value_ as an int, or None, once made
};

}  // namespace tavrel::python
