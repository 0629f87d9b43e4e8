// The endpoint-token check: the rule itself over owned metadata, and the
// same rule seen from a client on all three calls of a served service.
#include <gtest/gtest.h>

#include "env/server/internal/env_service_handler.h"
#include "env/server/testing/env_service_handler_test_support.h"
#include "wire/token.h"

namespace tavrel::env {
namespace env_token_check_test {

// Puts pairs of configured and presented tokens through the check, first directly on metadata
// built by hand and then through Handshake, Join and Shutdown of a running service. Each row names
// the pair, the expected verdict and a reason that labels a failure. The served test has its own
// shorter table and starts the service again for every row, because an accepted row ends by
// requesting shutdown.
struct TokenCase {
  const char* reason;
  std::string configured;
  std::optional<std::string> presented;  // nullopt: no authorization entry
  bool accepted;
};

// The refused lengths are 5 and 7 against the 6 of "s3cret". In the last two rows both sides are
// equal and the call is still refused, because a disallowed byte voids the presented value before
// any comparison. The literal "a\x01" "b" is split on purpose: joined, the escape would take in
// the b and become the single byte 0x1B.
std::vector<TokenCase> token_rule_cases() {
  return {
      {"no token configured, nothing presented", "", std::nullopt, true},
      {"no token configured, anything presented", "", "whatever", true},
      {"no token configured, even garbage bytes", "", std::string("\x01\xff", 2), true},
      {"missing value", "s3cret", std::nullopt, false},
      {"shorter value", "s3cret", "s3cre", false},
      {"longer value", "s3cret", "s3crett", false},
      {"one byte differs", "s3cret", "s3cres", false},
      {"scheme word is not removed", "s3cret", "Bearer s3cret", false},
      {"exact value", "s3cret", "s3cret", true},
      {"tab is a printable byte", "a\tb", "a\tb", true},
      {"control byte makes the value no token", "a\x01" "b", "a\x01" "b", false},
      {"high byte makes the value no token", "a\xc3\xa9", "a\xc3\xa9", false},
  };
}

TEST(EnvTokenCheck, FollowsTheTokenRule) {
  for (const auto& row : token_rule_cases()) {
    wire::GrpcMetadata metadata;
    if (row.presented) metadata.emplace("authorization", *row.presented);
    auto result = wire::check_token(row.configured, metadata, kInvalidEnvToken);
    EXPECT_EQ(result.has_value(), row.accepted) << row.reason;
    if (!result) {
      EXPECT_EQ(result.error().code, wire::GrpcCode::Unauthenticated) << row.reason;
      EXPECT_EQ(result.error().message, "invalid env token") << row.reason;
    }
  }
}

// The correct token comes second and does not help, so a caller cannot offer several values and
// have one of them match.
TEST(EnvTokenCheck, OnlyTheFirstAuthorizationValueCounts) {
  wire::GrpcMetadata metadata{{"authorization", "wrong"}, {"authorization", "s3cret"}};
  EXPECT_FALSE(wire::check_token("s3cret", metadata, kInvalidEnvToken).has_value());
}

class EnvTokenOverGrpc : public testing::EnvServiceFixture {};

// Every row of the rule that a gRPC client can send at all (gRPC C++ never
// sends control or high bytes in metadata), on Handshake, Join and
// Shutdown; a refused call changes nothing.
TEST_F(EnvTokenOverGrpc, AllThreeCallsCheckTheToken) {
  std::vector<TokenCase> rows = {
      {"no token configured, nothing presented", "", std::nullopt, true},
      {"no token configured, any value", "", "anything", true},
      {"missing value", "s3cret", std::nullopt, false},
      {"another length", "s3cret", "s3cre", false},
      {"one byte differs", "s3cret", "s3creT", false},
      {"exact value", "s3cret", "s3cret", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    wire::ServeOptions options;
    // The token and the options are set before start(), so that the service comes up with this
    // row's settings.
    token_ = row.configured;
    options.allow_remote_shutdown = true;
    start(options);
    const auto metadata = token_metadata(row.presented);

    // Shutdown goes last because an accepted one asks the service to stop, which could disturb the
    // other calls.
    auto hello = handshake(handshake_of(std::string(wire::kProtocolGeneration)), metadata);
    auto joined = join(metadata);
    // Read before finish(), which gives the slot back and would hide that the Join had taken it.
    const bool slot_taken = session_active();
    if (joined) finish(*joined);
    auto bye = shutdown(shutdown_of("token test"), metadata);

    if (row.accepted) {
      ASSERT_TRUE(hello.has_value()) << hello.error().message;
      EXPECT_TRUE(hello->message.base->compatible);
      EXPECT_TRUE(joined.has_value());
      EXPECT_TRUE(slot_taken);
      ASSERT_TRUE(bye.has_value()) << bye.error().message;
      EXPECT_TRUE(bye->message.base->accepted);
      EXPECT_TRUE(lifecycle_.shutdown_requested());
    } else {
      // A null pointer stands for a call that succeeded, so the first assertion in the loop
      // catches a call that was let through.
      for (const wire::GrpcStatus* status :
           {hello ? nullptr : &hello.error(), joined ? nullptr : &joined.error(), bye ? nullptr : &bye.error()}) {
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->code, wire::GrpcCode::Unauthenticated);
        EXPECT_EQ(status->message, "invalid env token");
      }
      EXPECT_FALSE(slot_taken);
      // Earlier accepted rows did request shutdown, so this also relies on start() having cleared
      // that state.
      EXPECT_FALSE(lifecycle_.shutdown_requested());
    }
  }
}

}  // namespace env_token_check_test
}  // namespace tavrel::env
