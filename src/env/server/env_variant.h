// Which of the two environment services a server answers as.
#pragma once

namespace tavrel::env {

// They differ only in the lane count: 1 for a single environment whatever
// the backend says, the served backend's lane count for a vectorized one.
enum class EnvVariant {
  Single,
  Vectorized,
};

}  // namespace tavrel::env
