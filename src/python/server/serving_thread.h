// Which server runtime's blocking worker the current thread is running
// Python work for. A server method called from inside the served
// environment's own method (a `step` that calls `shutdown()`) must not join
// the serving run it is part of: the run waits for that very call.
#pragma once

#include "base/runtime.h"

namespace tavrel::python {

namespace serving_thread_detail {
inline thread_local const base::Runtime* t_serving_runtime = nullptr;
}  // namespace serving_thread_detail

// Marks the thread as working for `runtime` for the scope's lifetime.
class ServingThreadScope {
 public:
  explicit ServingThreadScope(const base::Runtime* runtime)
      : previous_(serving_thread_detail::t_serving_runtime) {
    serving_thread_detail::t_serving_runtime = runtime;
  }
  ~ServingThreadScope() { serving_thread_detail::t_serving_runtime = previous_; }
  ServingThreadScope(const ServingThreadScope&) = delete;
  ServingThreadScope& operator=(const ServingThreadScope&) = delete;

 private:
  const base::Runtime* previous_;
};

// Whether the current thread runs Python work for `runtime`.
inline bool on_serving_thread_of(const base::Runtime* runtime) {
  return runtime != nullptr && serving_thread_detail::t_serving_runtime == runtime;
}

}  // namespace tavrel::python
