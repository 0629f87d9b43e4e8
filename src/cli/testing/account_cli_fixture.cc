/*
 * Runs the command line inside the test process and gives tests a handle on everything it touches.
 * The constructor settles the environment first; a test then scripts the platform, writes the
 * config or stores tokens, and call() builds a CliHost from the fixture's fakes and runs cli_main
 * to its end. Afterwards the test reads the outcome, the stored tokens and the stub opener's log.
 */
#include "cli/testing/account_cli_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/json_reader.h"
#include "cli/credential_store.h"
#include "cli/platform_records.h"

namespace tavrel::cli::testing {

AccountCliTest::AccountCliTest() {
  // Cleared so that settings of the machine running the tests do not reach the commands.
  for (const char* name : {"NO_COLOR", "TERM", "TAVREL_PROFILE", "TAVREL_PLATFORM_URL", "TAVREL_CLI_DISTRIBUTION",
                           "DOCKER_CONFIG"}) {
    env_.set(name, std::nullopt);
  }
  // Colour off even where a test says standard output is a terminal.
  env_.set("NO_COLOR", "1");
  const auto bin = home_.root() / "bin";
  std::filesystem::create_directories(bin);
  const auto opener = bin / "xdg-open";
  // Each run appends one line, its arguments joined by blanks through "$*". The log's path stands
  // in single quotes inside the script, so it must hold no single quote itself.
  AccountHome::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (home_.root() / "opener.log").string() +
                                      "'\n");
  ::chmod(opener.c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The stub's directory goes first, so it is found before an installed xdg-open, while the other
  // tools stay reachable.
  env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

CliOutcome AccountCliTest::call(std::vector<std::string> args, bool out_tty) {
  // Cleared on each call, so an outcome holds the text of its own run alone.
  out_.text.clear();
  err_.text.clear();
  CliHost host;
  host.secret_store = &secrets_.slot;
  host.interrupts = interrupts_;
  // With real_clock_ set, clock and sleeper keep the values CliHost gives them.
  if (!real_clock_) {
    host.clock = &clock_;
    host.sleeper = &sleeper_;
  }
  auto status = run(cli_main(*rt_, std::move(args), out_, err_, out_tty, false, host));
  return CliOutcome{std::move(status), out_.text, err_.text};
}

std::string AccountCliTest::info_body(const std::string& client_id) const {
  const std::string base = platform_.base_url();
  return R"({"auth":{"cli":{"clientId":")" + client_id + R"("},"deviceAuthorizationEndpoint":")" + base +
         R"(/device","tokenEndpoint":")" + base + R"(/token"}})";
}

void AccountCliTest::advertise_sign_in() { platform_.script("/v1/info", {{200, info_body()}}); }

void AccountCliTest::write_config(const Config& config) {
  AccountHome::write_file(home_.config_file(), render_config_toml(config));
}

void AccountCliTest::store_tokens(const std::string& profile, const Credentials& credentials) {
  secrets_.fake->secrets[profile] = credentials_secret_json(credentials);
}

std::optional<Credentials> AccountCliTest::stored_tokens(const std::string& profile) const {
  auto it = secrets_.fake->secrets.find(profile);
  // A profile with no secret and one whose secret cannot be decoded both come back as nullopt.
  if (it == secrets_.fake->secrets.end()) return std::nullopt;
  base::JsonReader reader(it->second);
  Credentials out;
  if (!read_record(reader, out)) return std::nullopt;
  return out;
}

std::vector<std::string> AccountCliTest::opener_calls() const {
  // The opener runs detached; give it a moment to have written its line.
  std::vector<std::string> lines;
  // Up to 100 looks 20 ms apart, about 2 seconds. It ends at the first look that finds a line, so
  // a test that expects no call waits the full time.
  for (int i = 0; i < 100; ++i) {
    std::istringstream in(AccountHome::read_file(home_.root() / "opener.log"));
    lines.clear();
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!lines.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

}  // namespace tavrel::cli::testing
