// A small multi-threaded Runtime for the runtime-kit tests, with a helper
// that drives one coroutine to its end from the test thread.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "base/runtime.h"

namespace tavrel::base {

class RuntimeFixture : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ =
      std::move(*Runtime::create({.name_prefix = "kit-test", .worker_threads = 4, .blocking_threads = 2}));

  template <class T>
  T run(asio::awaitable<T> task) {
    auto r = rt_->block_on(std::move(task));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
};

}  // namespace tavrel::base
