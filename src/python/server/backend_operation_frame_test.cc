/*
 * Checks how run_blocking_python turns a value, a returned failure, a thrown exception and a
 * stopped pool into a result, and how an error's code picks the kind of SpaceError. The runtime
 * tests go through outcome_of, where one runtime drives the wait and a second, or the same one,
 * does the blocking work. That split lets a test stop the pool while the driver still runs. The
 * bodies are plain closures that touch no Python object.
 */
#include "python/server/backend_operation_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tavrel::python {
namespace backend_operation_frame_test {

// Runs run_blocking_python of `body` as op "step" on `driver`, its blocking
// work handed to `pool`; gives the value or the failure's text.
template <class Body>
std::string outcome_of(base::Runtime& driver, base::Runtime& pool, Body body) {
  // Takes its inputs as parameters, not captures: parameters are kept in the coroutine's frame,
  // captures would stay in the lambda object.
  auto wait = [](base::Runtime& blocking, Body work) -> asio::awaitable<std::string> {
    auto pending = run_blocking_python<int>(blocking, "step", std::move(work));
    auto result = co_await std::move(pending);
    if (!result) {
      EXPECT_EQ(result.error().code, wire::ErrorCode::Internal);
      EXPECT_FALSE(result.error().is_recoverable);
      co_return result.error().message;
    }
    co_return std::to_string(*result);
  };
  auto outcome = driver.block_on(wait(pool, std::move(body)));
  EXPECT_TRUE(outcome.has_value());
  // A wait that gave nothing becomes an empty text, so the caller's comparison fails as well.
  return outcome.value_or("");
}

std::unique_ptr<base::Runtime> make_runtime(const char* name) {
  auto runtime = base::Runtime::create(base::RuntimeOptions{name, 1, 1});
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

TEST(RunBlockingPython, FailuresNameTheOperation) {
  auto runtime = make_runtime("frame-test");
  EXPECT_EQ(outcome_of(*runtime, *runtime, [] { return BodyResult<int>(7); }), "7");
  EXPECT_EQ(outcome_of(*runtime, *runtime,
                       [] { return BodyResult<int>(std::unexpected(std::string("ValueError: bad action"))); }),
            "step failed: ValueError: bad action");
  EXPECT_EQ(outcome_of(*runtime, *runtime, []() -> BodyResult<int> { throw std::runtime_error("boom"); }),
            "step task panicked: boom");
}

TEST(RunBlockingPython, AStoppedRuntimeRunsNothing) {
  auto driver = make_runtime("frame-drive");
  auto stopped = make_runtime("frame-stop");
  stopped->shutdown();
  bool ran = false;
  EXPECT_EQ(outcome_of(*driver, *stopped,
                       [&ran] {
                         ran = true;
                         return BodyResult<int>(1);
                       }),
            "step task panicked: task cancelled by runtime shutdown");
  // The message alone would not prove that the body was skipped.
  EXPECT_FALSE(ran);
}

TEST(OperationErrors, CodeDecidesTheKind) {
  EXPECT_EQ(operation_error_to_space_error(operation_invalid_action("a")), spaces::SpaceError::invalid_value("a"));
  EXPECT_EQ(operation_error_to_space_error(operation_internal_error("b")), spaces::SpaceError::runtime("b"));
  // Recoverable like an invalid action, yet expected as a runtime error, since the flag has no
  // say.
  wire::EnvError other{wire::ErrorCode::Timeout, "c", true, "debug"};
  EXPECT_EQ(operation_error_to_space_error(other), spaces::SpaceError::runtime("c"));
}

}  // namespace backend_operation_frame_test
}  // namespace tavrel::python
