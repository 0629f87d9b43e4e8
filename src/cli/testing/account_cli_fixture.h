// AccountCliTest: the command line run in-process against a fake platform
// and identity provider on 127.0.0.1, with a throw-away home, an in-memory
// OS credential store, a manual clock and sleeper, colour off (NO_COLOR),
// and a stub xdg-open first on PATH that records its arguments.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/test_runtime_fixture.h"
#include "cli/cli_main.h"
#include "cli/config.h"
#include "cli/credentials.h"
#include "cli/testing/account_home.h"
#include "cli/testing/fake_platform.h"
#include "cli/testing/fake_secret_backend.h"
#include "cli/testing/manual_sleeper.h"
#include "cli/testing/scoped_env.h"
#include "cli/testing/string_output_stream.h"

namespace tavrel::cli::testing {

struct CliOutcome {
  std::expected<int, CliError> status;
  std::string out;
  std::string err;
};

class AccountCliTest : public base::RuntimeFixture {
 protected:
  AccountCliTest();

  CliOutcome call(std::vector<std::string> args, bool out_tty = false);

  // The platform's /v1/info naming its own /device and /token paths.
  std::string info_body(const std::string& client_id = "cli-1") const;
  // Answers /v1/info with info_body().
  void advertise_sign_in();
  // Writes config.toml with `config`.
  void write_config(const Config& config);
  // Puts credentials for `profile` in the in-memory OS store.
  void store_tokens(const std::string& profile, const Credentials& credentials);
  std::optional<Credentials> stored_tokens(const std::string& profile) const;
  // The arguments each run of the stub xdg-open received, one line each.
  std::vector<std::string> opener_calls() const;

  AccountHome home_;
  ScopedEnv env_;
  FakeSecretStore secrets_;
  FakePlatform platform_;
  base::ManualClock clock_;
  ManualSleeper sleeper_{clock_};
  StringOutputStream out_;
  StringOutputStream err_;
  // The system clock and sleeper instead of the manual ones.
  bool real_clock_ = false;
  // The host's signal checks the command settles; none when null.
  InterruptCheckpoint* interrupts_ = nullptr;
};

}  // namespace tavrel::cli::testing
