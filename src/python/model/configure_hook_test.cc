#include "python/model/configure_hook.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavrel::python {
namespace configure_hook_test {

// A hook whose blocking pool has stopped cannot run configure_fn: the
// resolve fails as a failed task, without touching Python (no interpreter
// runs in this test).
TEST(PyConfigureHook, AStoppedPoolFailsAsAPanickedTask) {
  auto driver = base::Runtime::create(base::RuntimeOptions{"hook-drive", 1, 1});
  auto pool = base::Runtime::create(base::RuntimeOptions{"hook-pool", 1, 1});
  ASSERT_TRUE(driver.has_value() && pool.has_value());
  (*pool)->shutdown();
  auto hook = std::make_shared<PyConfigureHook>(**pool, PyRef());
  wire::EnvContract contract;
  contract.id = "env-1";
  contract.num_envs = 1;
  auto ask = [](std::shared_ptr<PyConfigureHook> h,
                const wire::EnvContract& c) -> asio::awaitable<std::expected<void, wire::ServiceError>> {
    auto pending = h->configure("env-1", c);
    auto route = co_await std::move(pending);
    if (route) co_return std::expected<void, wire::ServiceError>();
    co_return std::unexpected(std::move(route.error()));
  };
  auto outcome = (*driver)->block_on(ask(hook, contract));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  const auto* internal = outcome->error().as<wire::ServiceError::Internal>();
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->text, "configure task panicked: runtime shut down before the task finished");
}

}  // namespace configure_hook_test
}  // namespace tavrel::python
