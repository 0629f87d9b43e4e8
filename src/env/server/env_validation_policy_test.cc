// Choosing the validation policy from TAVREL_VALIDATION_POLICY.
#include "env/server/env_validation_policy.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "env/server/internal/served_env.h"
#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"

namespace tavrel::env {
namespace env_validation_policy_test {

using spaces::ValidationPolicy;

// Checks parse_validation_policy against a table of raw texts, then checks that a newly built
// ServedEnv takes its policy from the environment variable. The table touches no environment,
// because the parser receives the raw value as an argument. The second test calls
// served_policy_in_child inside a death-test child, which changes the variable, builds a ServedEnv
// and hands the policy back to the parent as its exit code.
TEST(ParseValidationPolicy, Table) {
  struct Row {
    std::optional<std::string_view> raw;
    ValidationPolicy want;
    const char* why;
  };
  const Row rows[] = {
      {std::nullopt, ValidationPolicy::Warn, "unset"},
      {"", ValidationPolicy::Warn, "empty"},
      {"warn", ValidationPolicy::Warn, ""},
      {"0", ValidationPolicy::Warn, "no boolean reading"},
      {"false", ValidationPolicy::Warn, "no boolean reading"},
      {"strictly", ValidationPolicy::Warn, "whole word only"},
      {"\xff" "strict", ValidationPolicy::Warn, "not UTF-8"},
      {"strict\xc3", ValidationPolicy::Warn, "truncated UTF-8"},
      {" STRICT ", ValidationPolicy::Strict, "trimmed, lower-cased"},
      {"strict", ValidationPolicy::Strict, ""},
      {"Off", ValidationPolicy::Off, ""},
      {"\t\n off \r", ValidationPolicy::Off, "ASCII white space"},
      {"\xe3\x80\x80" "StRiCt" "\xc2\xa0", ValidationPolicy::Strict, "U+3000 and U+00A0 trimmed"},
      {"\xe2\x80\x8b" "off", ValidationPolicy::Warn, "U+200B is not white space"},
      {"o ff", ValidationPolicy::Warn, "inner blank kept"},
      {"\xc5\xbftrict", ValidationPolicy::Warn, "U+017F is not lower-cased to s"},
  };
  for (const Row& row : rows) {
    // value_or gives the unset row a visible text, so a failure there can be told from one in the
    // empty row.
    SCOPED_TRACE(::testing::Message() << '"' << row.raw.value_or("<unset>") << "\" " << row.why);
    EXPECT_EQ(parse_validation_policy(row.raw), row.want);
  }
}

// The variable is set only inside a forked child: setenv is not safe while
// other test threads may read the environment.
ValidationPolicy served_policy_in_child(const char* value) {
  if (value == nullptr) {
    ::unsetenv(kValidationPolicyVariable);
  } else {
    ::setenv(kValidationPolicyVariable, value, 1);
  }
  // No policy argument is passed, so the constructor has to find the policy itself; the variable
  // must therefore be set or removed before this line.
  ServedEnv served(std::make_unique<testing::FakeVectorEnv>(
                       1, spaces::testing::discrete_record(2), spaces::testing::discrete_record(2),
                       spaces::ValueTree::discrete(0)),
                   wire::EnvContract{});
  return served.policy;
}

TEST(ValidationPolicyFromEnv, IsReadWhenTheServedEnvIsBuilt) {
  // With this style the child re-executes the test binary and runs only this test up to the death
  // statement, instead of continuing from a bare fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code is the enum's integer value. A child that dies from a signal fails
  // ExitedWithCode, whatever policy it had read.
  EXPECT_EXIT(std::exit(static_cast<int>(served_policy_in_child(" STRICT "))),
              ::testing::ExitedWithCode(static_cast<int>(ValidationPolicy::Strict)), "");
  EXPECT_EXIT(std::exit(static_cast<int>(served_policy_in_child(nullptr))),
              ::testing::ExitedWithCode(static_cast<int>(ValidationPolicy::Warn)), "");
  // The bytes after the invalid one spell a valid word, yet the whole value falls back to Warn.
  EXPECT_EXIT(std::exit(static_cast<int>(served_policy_in_child("\xffoff"))),
              ::testing::ExitedWithCode(static_cast<int>(ValidationPolicy::Warn)), "");
  EXPECT_EXIT(std::exit(static_cast<int>(served_policy_in_child("Off"))),
              ::testing::ExitedWithCode(static_cast<int>(ValidationPolicy::Off)), "");
}

}  // namespace env_validation_policy_test
}  // namespace tavrel::env
