// Test support for the runtime's tests: a small runtime whose thread names
// start with a known prefix, and the name of the thread asking, so a test
// can tell which of the runtime's threads (or the caller) ran its code.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/runtime.h"

namespace tavrel::base::runtime_test_support {

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2, std::string prefix = "rt-test") {
  auto rt = Runtime::create({.name_prefix = std::move(prefix), .worker_threads = workers, .blocking_threads = 2});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace tavrel::base::runtime_test_support
