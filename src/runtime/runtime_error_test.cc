// RuntimeError display texts, one row per case.
#include "runtime/runtime_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace runtime_error_test {

// Pins the display texts of RuntimeError and its typed access to the held case. The first test
// walks a table of errors and expected strings through both ways of getting the text; the second
// changes an error through as() and reads it back. This constant is the tail that follows the
// message of an environment failure, kept apart so that its row shows only the part that varies.
const std::string kSigtermHint =
    ". If the source is 'transport error: connection closed', the environment server exited, crashed, or received "
    "SIGTERM before replying; inspect the environment container logs immediately before the runtime error timestamp";

TEST(RuntimeErrorMessage, RendersEachCaseWithItsFixedText) {
  // The row below passes this error's own message() as the text, so it also pins the wording
  // "transport error: connection closed" that the hint quotes.
  const wire::WireError closed = wire::WireError::transport(wire::TransportError::ConnectionClosed{});
  const wire::ServiceError busy = wire::ServiceError::model(wire::ServiceModelError{"model is busy", true});
  struct Case {
    RuntimeError error;
    std::string expected;
  };
  // The cases are filled by position, so swapping two string fields in a struct would still
  // compile and show up only as a wrong text. The timeout rows cover the units of a duration given
  // as seconds and nanoseconds: {300, 0} prints 300s, {1, 500'000'000} prints 1.5s, {0,
  // 250'000'000} prints 250ms and {0, 7} prints 7ns. Step -1 is printed as it stands.
  const std::vector<Case> cases = {
      {{RuntimeError::InvalidSessionSpec{"runtime num_envs must be greater than zero"}},
       "invalid runtime session spec: runtime num_envs must be greater than zero"},
      {{RuntimeError::ComponentTimedOut{"E", "local-env", {300, 0}, RouteOperation::EnvStep, 17}},
       "env.step timed out on route E component local-env at runtime step 17 after 300s"},
      {{RuntimeError::ComponentTimedOut{"E", "local-env", {1, 500'000'000}, RouteOperation::EnvReset, 0}},
       "env.reset timed out on route E component local-env at runtime step 0 after 1.5s"},
      {{RuntimeError::ComponentTimedOut{"E", "local-model", {0, 250'000'000}, RouteOperation::ModelPredict, 3}},
       "model.predict timed out on route E component local-model at runtime step 3 after 250ms"},
      {{RuntimeError::ComponentTimedOut{"E", "local-model", {0, 7}, RouteOperation::ModelPredict, -1}},
       "model.predict timed out on route E component local-model at runtime step -1 after 7ns"},
      {{RuntimeError::RouteCancelled{"E", "cancelled by caller", 0}},
       "route E cancelled at runtime step 0: cancelled by caller"},
      {{RuntimeError::EnvironmentFailed{closed.message(), RouteOperation::EnvStep, 12, false, closed}},
       "environment env.step failed at runtime step 12: transport error: connection closed" + kSigtermHint},
      {{RuntimeError::ModelRequestFailed{"local-model", busy.message(), false, busy}},
       "model endpoint local-model request failed: model error: model is busy"},
      {{RuntimeError::MismatchedRouteIdentity{"local-model", "E:step_observation:000003"}},
       "model endpoint local-model returned mismatched route identity for request E:step_observation:000003"},
      {{RuntimeError::Protocol{"predict reply carried no action frame"}},
       "protocol error: predict reply carried no action frame"},
      {{RuntimeError::HookFailed{HookError{"x"}}}, "runtime hook failed: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_error_message(c.error), c.expected);
    // The member must give the same text as the free function it forwards to.
    EXPECT_EQ(c.error.message(), c.expected);
  }
}

TEST(RuntimeError, KeepsTheSourceAndTheEndpointsRecoverableFlag) {
  const wire::WireError status = wire::WireError::transport(wire::TransportError::Status{4, "deadline"});
  // Built as an endpoint would hand it over: step 0, with the recoverable flag and the source
  // already set.
  RuntimeError error{RuntimeError::EnvironmentFailed{status.message(), RouteOperation::EnvReset, 0, true, status}};
  // The driver fills in the step the endpoint could not know.
  error.as<RuntimeError::EnvironmentFailed>()->step = 9;
  // as() points into the variant itself, so the step written above is seen by this second lookup;
  // a copy would still hold 0.
  const auto* failed = error.as<RuntimeError::EnvironmentFailed>();
  // Stops the test here on null, before the lines below dereference the pointer.
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->recoverable);
  EXPECT_EQ(failed->source, status);
  EXPECT_EQ(failed->step, 9);
  EXPECT_FALSE(error.is<RuntimeError::Protocol>());
}

}  // namespace runtime_error_test
}  // namespace tavrel::runtime
