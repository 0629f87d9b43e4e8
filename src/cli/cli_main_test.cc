/*
 * Checks the command line at two levels. CliMainTest runs cli_main in process with string streams,
 * a fake credential store and a controlled environment, and compares exit status and the exact
 * text on each stream. CliDriverTest starts the driver as a separate process to see how the same
 * outcomes appear through real descriptors. Many cases provoke an error cheaply by breaking the
 * config file and running `logout`, which fails while the account state is opened.
 */
#include "cli/cli_main.h"

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "cli/cli_lines.h"
#include "cli/testing/account_home.h"
#include "cli/testing/driver_process.h"
#include "cli/testing/fake_secret_backend.h"
#include "cli/testing/scoped_env.h"
#include "cli/testing/string_output_stream.h"

namespace tavrel::cli {
namespace cli_main_test {

using testing::AccountHome;
using testing::DriverOptions;
using testing::FakeSecretStore;
using testing::ScopedEnv;
using testing::StringOutputStream;

// Compared byte for byte, so it changes with the version, the edition or the row layout. It
// assumes no distribution is set in the environment.
constexpr const char* kVersionBlock =
    "Tavrel CLI\n"
    "  Version       0.1.0-rc.8\n"
    "  Edition       2026.06-0.1.0-rc.8\n"
    "  Distribution  standalone\n";

struct Outcome {
  std::expected<int, CliError> status;
  std::string out;
  std::string err;
};

class CliMainTest : public base::RuntimeFixture {
 protected:
  // These variables change colour, option values or the distribution row, so values inherited from
  // the developer's shell would alter the expected output.
  CliMainTest() {
    for (const char* name : {"NO_COLOR", "TERM", "TAVREL_PROFILE", "TAVREL_PLATFORM_URL", "TAVREL_CLI_DISTRIBUTION"}) {
      env_.set(name, std::nullopt);
    }
  }

  // Clears the text of both streams first, so an Outcome holds one run's output only. A stream's
  // `fail_with` is left alone and stays in force for later calls, which FailingStreams relies on.
  Outcome call(std::vector<std::string> args, bool out_tty = false, bool err_tty = false) {
    out_.text.clear();
    err_.text.clear();
    CliHost host;
    host.secret_store = &secrets_.slot;
    auto status = run(cli_main(*rt_, std::move(args), out_, err_, out_tty, err_tty, host));
    return Outcome{std::move(status), out_.text, err_.text};
  }

  // The array is never closed, so the file exists but cannot be parsed.
  void break_config() { AccountHome::write_file(home_.config_file(), "default_profile = [unclosed\n"); }

  AccountHome home_;
  ScopedEnv env_;
  FakeSecretStore secrets_;
  StringOutputStream out_;
  StringOutputStream err_;
};

TEST_F(CliMainTest, VersionBlockAndDistribution) {
  Outcome o = call({"version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kVersionBlock);
  EXPECT_EQ(o.err, "");

  // Blanks around the value are trimmed; a value that is not valid UTF-8 counts as unset and gives
  // "standalone" again.
  env_.set("TAVREL_CLI_DISTRIBUTION", " conda ");
  EXPECT_NE(call({"version"}).out.find("  Distribution  conda\n"), std::string::npos);
  env_.set("TAVREL_CLI_DISTRIBUTION", "\xff");
  EXPECT_EQ(call({"version"}).out, kVersionBlock);
}

TEST_F(CliMainTest, VersionNeedsNoConfiguration) {
  break_config();
  EXPECT_EQ(call({"version"}).status, 0);
  // No home, no XDG directories and no passwd entry to fall back on is not
  // something a test can arrange; a config directory that is a file is.
  env_.set("XDG_CONFIG_HOME", "/dev/null/nowhere");
  env_.set("HOME", "/dev/null/nowhere");
  Outcome o = call({"version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kVersionBlock);
}

// The failing cases expect 2 with the text on standard error, the requested help or version 0 with
// the text on standard output, and in both the other stream stays empty. {"tavrel", "version"}
// fails because cli_main adds the program name itself, which makes the given "tavrel" a
// subcommand.
TEST_F(CliMainTest, ParserOutcomesChooseStreamAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string fragment;
  };
  const Case cases[] = {
      {{}, 2, false, "Usage: tavrel <COMMAND>"},
      {{"--help"}, 0, true, "Usage: tavrel <COMMAND>"},
      {{"help"}, 0, true, "Commands:"},
      {{"org", "--help"}, 0, true, "Usage: tavrel org <COMMAND>"},
      {{"registry", "help"}, 0, true, "Usage: tavrel registry <COMMAND>"},
      {{"-V"}, 0, true, "tavrel 0.1.0-rc.8\n"},
      {{"registry"}, 2, false, "Usage: tavrel registry"},
      {{"profile"}, 2, false, "Usage: tavrel profile"},
      {{"org"}, 2, false, "Usage: tavrel org"},
      {{"who"}, 2, false, "error: unrecognized subcommand 'who'"},
      {{"tavrel", "version"}, 2, false, "'tavrel'"},
      {{"viewtest", "--both=1"}, 2, false, "'--both'"},
  };
  for (const Case& c : cases) {
    // Colour on both streams: the parser's text stays plain anyway.
    Outcome o = call(c.args, true, true);
    EXPECT_EQ(o.status, c.status) << c.fragment;
    const std::string& used = c.on_stdout ? o.out : o.err;
    const std::string& other = c.on_stdout ? o.err : o.out;
    EXPECT_NE(used.find(c.fragment), std::string::npos) << used;
    EXPECT_EQ(other, "");
    EXPECT_EQ(used.find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(call({"-V"}).out, "tavrel 0.1.0-rc.8\n");
}

// With both terminals on, an empty NO_COLOR leaves colour enabled while "0" turns it off: being
// non-empty counts, not the value. TERM disables colour only as exactly "dumb"; neither other case
// nor a trailing blank matches.
TEST_F(CliMainTest, ColourFollowsEachStreamsOwnTerminalFlag) {
  break_config();
  struct Case {
    bool out_tty;
    bool err_tty;
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    bool out_color;
    bool err_color;
  };
  const Case cases[] = {
      {true, false, std::nullopt, std::nullopt, true, false},
      {false, true, std::nullopt, std::nullopt, false, true},
      {true, true, "", "xterm", true, true},
      {true, true, "0", "xterm", false, false},
      {true, true, std::nullopt, "dumb", false, false},
      {true, true, std::nullopt, "DUMB", true, true},
      {true, true, std::nullopt, "dumb ", true, true},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("NO_COLOR", c.no_color);
    env.set("TERM", c.term);
    Outcome version = call({"version"}, c.out_tty, c.err_tty);
    EXPECT_EQ(version.out.starts_with("\x1b[1mTavrel CLI\x1b[0m\n"), c.out_color) << version.out;
    // `version` writes only to standard output, so a failing command is needed to see the style of
    // standard error.
    Outcome failed = call({"logout"}, c.out_tty, c.err_tty);
    EXPECT_EQ(failed.err.starts_with("\x1b[1;31mError:\x1b[0m "), c.err_color) << failed.err;
    if (!c.err_color) {
      EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
    }
  }
}

TEST_F(CliMainTest, UnreadableConfigStopsAccountCommandsOnly) {
  break_config();
  Outcome o = call({"logout"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  const std::string head = "Error: parsing config " + home_.config_file().string() + ": ";
  EXPECT_TRUE(o.err.starts_with(head)) << o.err;
  // One line feed in the whole report shows that a parse message spanning several lines cannot
  // break it up.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  EXPECT_EQ(call({"version"}).status, 0);
}

TEST_F(CliMainTest, ErrorReportIsOneSafeLine) {
  StringOutputStream err;
  ASSERT_TRUE(print_error(err, StreamStyle{}, CliError{{"registry login", "fetching registry", "HTTP 502"}}));
  EXPECT_EQ(err.text, "Error: registry login: fetching registry: HTTP 502\n");
  err.text.clear();
  // The platform's and the identity provider's texts must not drive the
  // terminal: C0, DEL and C1 controls become U+FFFD, bad UTF-8 too.
  ASSERT_TRUE(print_error(err, StreamStyle{}, CliError{{"a\x1b[2Jb", "c\nd\x7f\xc2\x9b\xff"}}));
  // After the "d" come three replacements: one for DEL, one for the two bytes C2 9B that together
  // encode a single C1 control, and one for the stray FF. The line feed inside the message is
  // replaced too, so the only real one ends the report.
  EXPECT_EQ(err.text, "Error: a\uFFFD[2Jb: c\uFFFDd\uFFFD\uFFFD\uFFFD\n");
}

TEST_F(CliMainTest, FailingStreams) {
  // With only standard output failing, the write error is treated like any command failure: it is
  // reported on standard error with status 1.
  out_.fail_with = "stdout closed";
  Outcome o = call({"version"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: stdout closed\n");

  // Now the report cannot be written either, so its own write error replaces the command's and
  // cli_main yields an error value instead of a status.
  err_.fail_with = "stderr closed";
  o = call({"version"});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().display(), "stderr closed");
  // The parser's text that cannot be written is the outcome as well.
  o = call({"who"});
  ASSERT_FALSE(o.status);
  o = call({"--help"});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().display(), "stdout closed");
}

// An AccountHome is set up here too, since `logout` reads the config file from it.
TEST(CliDriverTest, RunsTheCommandLineOverItsDescriptors) {
  AccountHome home;
  DriverOptions plain;
  plain.env = {{"NO_COLOR", std::nullopt}, {"TERM", std::nullopt}, {"TAVREL_CLI_DISTRIBUTION", " conda "}};
  auto run = testing::run_driver({"version"}, plain);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Tavrel CLI\n  Version       0.1.0-rc.8\n  Edition       2026.06-0.1.0-rc.8\n"
                     "  Distribution  conda\n");
  EXPECT_EQ(run.err, "");

  run = testing::run_driver({}, plain);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Usage: tavrel <COMMAND>"), std::string::npos);

  AccountHome::write_file(home.config_file(), "[profiles\n");
  run = testing::run_driver({"logout"}, plain);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: parsing config ")) << run.err;

  DriverOptions full = plain;
  // A full standard output fails the version block with the system's message. When standard error
  // is full as well, nothing can be reported and the driver exits with 70, a status cli_main does
  // not itself choose for its failures.
  full.stdout_full = true;
  run = testing::run_driver({"version"}, full);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: No space left on device\n");
  full.stderr_full = true;
  EXPECT_EQ(testing::run_driver({"version"}, full).status, 70);
}

}  // namespace cli_main_test
}  // namespace tavrel::cli
