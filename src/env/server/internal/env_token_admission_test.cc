// The environment service's token check as the adaptors' admission: it runs
// before any request message is read, so a tokenless caller's body is never
// taken in.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "env/server/testing/env_service_handler_test_support.h"

namespace tavrel::env {
namespace env_token_admission_test {

class EnvTokenAdmission : public testing::EnvServiceFixture {};

TEST_F(EnvTokenAdmission, TheTokenDecidesBeforeAnyRead) {
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> presented;
    bool admitted;
    const char* why;
  };
  const Case cases[] = {
      {"secret", std::nullopt, false, "no authorization entry"},
      {"secret", "secreT", false, "last byte differs"},
      {"secret", "secret", true, ""},
      {std::nullopt, std::nullopt, true, "no token configured"},
      {"", "anything", true, "an empty token accepts every call"},
  };
  for (const auto& c : cases) {
    token_ = c.configured.value_or("");
    start();
    ASSERT_FALSE(HasFatalFailure());
    auto admission = handler_->admit_call(token_metadata(c.presented));
    EXPECT_EQ(admission.has_value(), c.admitted) << c.why;
    if (!admission) {
      EXPECT_EQ(admission.error(), (wire::GrpcStatus{wire::GrpcCode::Unauthenticated, "invalid env token", {}}))
          << c.why;
    }
  }
}

}  // namespace env_token_admission_test
}  // namespace tavrel::env
