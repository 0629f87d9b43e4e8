// The remote-shutdown switch and the Shutdown call.
#include "env/server/internal/remote_shutdown.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "env/server/testing/env_service_handler_test_support.h"

namespace tavrel::env {
namespace remote_shutdown_test {

// Checks how permission for a remote shutdown is resolved from the serve options and an
// environment variable, and how the Shutdown call answers once that is settled. The switch tests
// hand the variable's text straight to allow_remote_shutdown_from_env; the call tests set the real
// variable or the options, start a handler through the fixture and send it requests. An accepted
// request shows in two places, the reply's base message and the reason recorded in lifecycle_, and
// the two texts can differ.
TEST(RemoteShutdownSwitch, VariableValues) {
  struct Row {
    std::optional<std::string> value;
    bool allows;
  };
  const std::vector<Row> rows = {
      {"1", true},
      {"true", true},
      {"TRUE", true},
      {"tRuE", true},
      {"  true\t", true},
      {"\xe2\x80\x83" "1\n", true},  // Unicode white space (em space) is trimmed too
      {" 1 ", true},
      {"yes", false},
      {"on", false},
      {"0", false},
      {"2", false},
      {"false", false},
      {"truely", false},
      {"", false},
      {"t rue", false},
      {std::string("true\xff", 5), false},  // not valid UTF-8
      {std::nullopt, false},                // unset
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? "\"" + *row.value + "\"" : "unset");
    // Stays empty for the unset row, so unset and set-but-empty are separate cases. Otherwise it
    // is a view into row.value, which outlives both calls below.
    std::optional<std::string_view> variable;
    if (row.value) variable = *row.value;
    EXPECT_EQ(allow_remote_shutdown_from_env(wire::ServeOptions{}, variable).allow_remote_shutdown, row.allows);
    // Already allowed by the options: the variable makes no difference.
    wire::ServeOptions allowed;
    allowed.allow_remote_shutdown = true;
    EXPECT_TRUE(allow_remote_shutdown_from_env(allowed, variable).allow_remote_shutdown);
  }
}

TEST(RemoteShutdownSwitch, ResolutionKeepsTheOtherOptions) {
  wire::ServeOptions options;
  // Both values are set explicitly, so a resolution that built fresh options instead of copying
  // these would lose them and fail below.
  options.drain_timeout_seconds = std::chrono::seconds(3);
  options.join_concurrency = 2;
  const wire::ServeOptions resolved = allow_remote_shutdown_from_env(options, "1");
  // The option holds nanoseconds, so the 3 s set above compare as 3,000,000,000 ns.
  EXPECT_EQ(resolved.drain_timeout_seconds, std::optional<std::chrono::nanoseconds>(std::chrono::seconds(3)));
  EXPECT_EQ(resolved.join_concurrency, std::optional<std::uint32_t>(2));
}

class ShutdownCall : public testing::EnvServiceFixture {
 protected:
  // The variable belongs to the whole process: left set, it would change what later tests in the
  // same run resolve. TearDown also runs after a failed ASSERT, so the cleanup does not depend on
  // the test body finishing.
  void TearDown() override {
    ::unsetenv(kAllowRemoteShutdownVariable);
    EnvServiceFixture::TearDown();
  }

  // Passing false only withholds permission on the options' side; a variable set beforehand can
  // still grant it.
  void start_allowing(bool allowed) {
    wire::ServeOptions options;
    options.allow_remote_shutdown = allowed;
    start(options);
  }
};

TEST_F(ShutdownCall, DisabledIsRefusedInTheReplyAndServingGoesOn) {
  start_allowing(false);
  auto reply = shutdown(shutdown_of("please"));
  // A refusal is a successful call whose reply says accepted = false, unlike a malformed request,
  // which ends in an error.
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_FALSE(reply->message.base->accepted);
  EXPECT_EQ(reply->message.base->message, "remote shutdown is disabled for this environment endpoint");
  EXPECT_FALSE(lifecycle_.shutdown_requested());
  auto hello = handshake(handshake_of(std::string(wire::kProtocolGeneration)));
  EXPECT_TRUE(hello.has_value());
}

TEST_F(ShutdownCall, TheVariableIsReadAtEachConstruction) {
  ::setenv(kAllowRemoteShutdownVariable, " True ", 1);
  // The options say no, so the permission seen next can come only from the variable, trimmed and
  // compared without regard to case.
  start_allowing(false);
  EXPECT_TRUE(handler_->options().allow_remote_shutdown);
  ::setenv(kAllowRemoteShutdownVariable, "yes", 1);
  // The second start has to read the variable again: "yes" is not an accepted value, and the
  // permission of the first start must not linger.
  start_allowing(false);
  EXPECT_FALSE(handler_->options().allow_remote_shutdown);
  auto reply = shutdown(shutdown_of(""));
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->message.base->accepted);
}

TEST_F(ShutdownCall, AcceptedReasonsAndTheirMessages) {
  struct Row {
    std::string reason;
    // Differs from the request for an empty reason: the lifecycle then records a default text,
    // while the reply just drops its ": reason" suffix.
    std::string lifecycle_reason;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"", "remote shutdown", "shutdown accepted"},
      {"maintenance window", "maintenance window", "shutdown accepted: maintenance window"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    // Each row needs a fresh start, because the first recorded reason wins: without it the second
    // row would still find "remote shutdown".
    start_allowing(true);
    auto reply = shutdown(shutdown_of(row.reason));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_TRUE(reply->message.base->accepted);
    EXPECT_EQ(reply->message.base->message, row.message);
    EXPECT_EQ(lifecycle_.shutdown_reason(), std::optional<std::string>(row.lifecycle_reason));
  }
}

TEST_F(ShutdownCall, ASecondAcceptedRequestKeepsTheFirstReason) {
  start_allowing(true);
  ASSERT_TRUE(shutdown(shutdown_of("first")).has_value());
  auto second = shutdown(shutdown_of("second"));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->message.base->accepted);
  // The reply echoes the reason of its own request even though the lifecycle keeps the earlier
  // one.
  EXPECT_EQ(second->message.base->message, "shutdown accepted: second");
  EXPECT_EQ(lifecycle_.shutdown_reason(), std::optional<std::string>("first"));
}

TEST_F(ShutdownCall, MissingBaseIsInvalidArgument) {
  start_allowing(true);
  // Shutdown is allowed here, so the failure can come only from the absent base and not from the
  // switch.
  auto reply = shutdown(wire::env_pb::ShutdownRequest{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, wire::GrpcCode::InvalidArgument);
  EXPECT_EQ(reply.error().message, "shutdown request missing base");
  EXPECT_FALSE(lifecycle_.shutdown_requested());
}

}  // namespace remote_shutdown_test
}  // namespace tavrel::env
