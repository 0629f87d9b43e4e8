/*
 * Runs whole command lines through the tree, the parser and the conversion, and compares what
 * comes out: a ParseFailure or a Cli record. The table tests for parsing go through `parse`, which
 * settles the two fallback variables before it builds the tree, because building is when they are
 * read. Help and version requests also arrive on the failure side, so they are listed together
 * with the usage errors. The help listing is rendered straight from the tree, and the last test
 * feeds hand-built matches to `cli_from_matches` to reach errors that the parser would otherwise
 * report first.
 */
#include "cli/command_grammar.h"

#include <gtest/gtest.h>

#include <map>

#include "cli/testing/scoped_env.h"

namespace tavrel::cli {
namespace command_grammar_test {

using testing::ScopedEnv;
using Env = std::map<std::string, std::optional<std::string>>;

// The outcome of parsing "tavrel" + `args` with the fallbacks of `env` (both
// unset unless given).
std::expected<Cli, ParseFailure> parse(const std::vector<std::string>& args, const Env& env = {}) {
  // Declared first and so destroyed last, after the tree and the matches are gone.
  ScopedEnv scoped;
  // Clearing both variables first keeps a value from the surrounding shell out of the cases; `env`
  // is then laid over the cleared state.
  scoped.set("TAVREL_PROFILE", std::nullopt);
  scoped.set("TAVREL_PLATFORM_URL", std::nullopt);
  for (const auto& [name, value] : env) scoped.set(name, value);
  // The tree must be built after the loop above: built earlier, it would miss the fallbacks of
  // `env`.
  const CommandSpec tree = cli_command();
  // The parser expects the program name as the first word, so {"org", "list"} is parsed as `tavrel
  // org list`.
  std::vector<std::string> words{"tavrel"};
  words.insert(words.end(), args.begin(), args.end());
  auto matches = parse_args(tree, words);
  // A parser failure is passed on unchanged, in the same type that the conversion uses, so callers
  // have one error path to check.
  if (!matches) return std::unexpected(matches.error());
  return cli_from_matches(tree, *matches);
}

// Brackets mark where each word begins and ends in a failure message, so empty words and blanks
// stay visible: {"whoami", "--profile="} gives [whoami][--profile=].
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

TEST(CommandGrammarTest, OutcomesThatAreNotCommands) {
  struct Case {
    std::vector<std::string> args;
    ParseErrorKind kind;
    std::string fragment;  // found in the rendered text
  };
  // Some neighbours differ on purpose. `--fps -1` fails for want of a value, since the parser does
  // not take -1 as one, while `--fps=-1` hands it over and fails the number check. 65536 and
  // 4294967296 are each one past the largest 16-bit and 32-bit values. `--profile` belongs to the
  // subcommands, so it is unknown before `whoami` and after `version`. A bare `org` shows the same
  // usage as `org --help` but has its own kind.
  const Case cases[] = {
      {{}, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, "Usage: tavrel <COMMAND>"},
      {{"--help"}, ParseErrorKind::DisplayHelp, "Usage: tavrel <COMMAND>"},
      {{"help"}, ParseErrorKind::DisplayHelp, "Usage: tavrel <COMMAND>"},
      {{"-h"}, ParseErrorKind::DisplayHelp, "Commands:"},
      {{"org", "--help"}, ParseErrorKind::DisplayHelp, "Usage: tavrel org <COMMAND>"},
      {{"registry", "help"}, ParseErrorKind::DisplayHelp, "Usage: tavrel registry <COMMAND>"},
      {{"help", "org", "switch"}, ParseErrorKind::DisplayHelp, "Usage: tavrel org switch [OPTIONS] <ID>"},
      {{"whoami", "--profile", "x", "-h"}, ParseErrorKind::DisplayHelp, "Usage: tavrel whoami [OPTIONS]"},
      {{"-V"}, ParseErrorKind::DisplayVersion, "tavrel 0.1.0-rc.8\n"},
      {{"--version"}, ParseErrorKind::DisplayVersion, "tavrel 0.1.0-rc.8\n"},
      {{"registry"}, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, "Usage: tavrel registry <COMMAND>"},
      {{"profile"}, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, "Usage: tavrel profile <COMMAND>"},
      {{"org"}, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, "Usage: tavrel org <COMMAND>"},
      {{"who"}, ParseErrorKind::InvalidSubcommand, "error: unrecognized subcommand 'who'"},
      {{"Login"}, ParseErrorKind::InvalidSubcommand, "'Login'"},
      {{"tavrel", "version"}, ParseErrorKind::InvalidSubcommand, "'tavrel'"},
      {{"--profile", "x", "whoami"}, ParseErrorKind::UnknownArgument, "unexpected argument '--profile' found"},
      {{"version", "--profile", "x"}, ParseErrorKind::UnknownArgument, "'--profile'"},
      {{"version", "-V"}, ParseErrorKind::UnknownArgument, "'-V'"},
      {{"whoami", "--prof", "x"}, ParseErrorKind::UnknownArgument, "'--prof'"},
      {{"whoami", "extra"}, ParseErrorKind::UnknownArgument, "unexpected argument 'extra' found"},
      {{"whoami", "--profile"}, ParseErrorKind::InvalidValue, "a value is required for '--profile <NAME>'"},
      {{"whoami", "--profile", "a", "--profile", "b"}, ParseErrorKind::ArgumentConflict, "cannot be used multiple"},
      {{"profile", "use"}, ParseErrorKind::MissingRequiredArgument, "<NAME>"},
      {{"org", "switch"}, ParseErrorKind::MissingRequiredArgument, "<ID>"},
      {{"org", "switch", "o", "--profile", "p", "q"}, ParseErrorKind::UnknownArgument, "'q'"},
      {{"viewtest", "--http", "65536"}, ParseErrorKind::ValueValidation, "65536 is not in 0..=65535"},
      {{"viewtest", "--http", "80x"}, ParseErrorKind::ValueValidation, "invalid digit found in string"},
      {{"viewtest", "--fps", "-1"}, ParseErrorKind::InvalidValue, "a value is required for '--fps <FPS>'"},
      {{"viewtest", "--fps=-1"}, ParseErrorKind::ValueValidation, "invalid value '-1' for '--fps <FPS>'"},
      {{"viewtest", "--frames", "4294967296"}, ParseErrorKind::ValueValidation, "is not in 0..=4294967295"},
      {{"viewtest", "--both=1"}, ParseErrorKind::TooManyValues, "unexpected value '1' for '--both'"},
      {{"registry", "credential-helper", "get", "--profile", "x"}, ParseErrorKind::UnknownArgument, "'--profile'"},
      {{"registry", "credential-helper"}, ParseErrorKind::MissingRequiredArgument, "<OPERATION>"},
      {{"whoami", "--profile", "\xff"}, ParseErrorKind::InvalidUtf8, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.args);
    // Has to be fatal, because the checks below read `error()`, which is not allowed on a result
    // that holds a value.
    ASSERT_FALSE(r) << joined(c.args);
    EXPECT_EQ(r.error().kind, c.kind) << joined(c.args);
    EXPECT_NE(r.error().rendered.find(c.fragment), std::string::npos) << joined(c.args) << "\n" << r.error().rendered;
    // No escape byte may appear: the rendered text is plain, without terminal colour codes.
    EXPECT_EQ(r.error().rendered.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.error().rendered.back(), '\n');
  }
}

// Equality covers the variant's alternative as well as the fields, so a Logout with profile "x"
// would not pass for a Whoami with profile "x".
TEST(CommandGrammarTest, RecordsOfTheCommands) {
  using C = CliCommand;
  struct Case {
    std::vector<std::string> args;
    Env env;
    CliCommand expected;
  };
  // The rows fix the precedence: a given option beats the environment, and the environment beats
  // nothing. `--profile=` counts as given and yields "", not an unset value. The credential helper
  // takes no profile, so TAVREL_PROFILE leaves its record alone, and its operation is kept as
  // typed, "GET" included. After `--`, the word "-odd" is a name rather than an option. Options
  // may stand before or after the positional ID.
  const Case cases[] = {
      {{"version"}, {}, C{C::Version{}}},
      {{"viewtest"}, {}, C{C::Viewtest{{std::nullopt, false, 30, 900, false}}}},
      {{"viewtest", "--http", "0", "--fps", "0", "--both"}, {}, C{C::Viewtest{{0, true, 0, 900, false}}}},
      {{"viewtest", "--http=65535", "--frames=7", "--no-frames"}, {}, C{C::Viewtest{{65535, false, 30, 7, true}}}},
      {{"whoami", "--profile", "x"}, {}, C{C::Whoami{{"x"}}}},
      {{"whoami", "--profile="}, {}, C{C::Whoami{{""}}}},
      {{"whoami"}, {}, C{C::Whoami{{std::nullopt}}}},
      {{"whoami"}, {{"TAVREL_PROFILE", "env"}}, C{C::Whoami{{"env"}}}},
      {{"logout", "--profile", "opt"}, {{"TAVREL_PROFILE", "env"}}, C{C::Logout{{"opt"}}}},
      {{"login"}, {{"TAVREL_PLATFORM_URL", "https://p"}}, C{C::Login{{{std::nullopt}, "https://p"}}}},
      {{"login", "--platform", "http://x", "--profile", "a"},
       {{"TAVREL_PLATFORM_URL", "https://p"}, {"TAVREL_PROFILE", "env"}},
       C{C::Login{{{"a"}, "http://x"}}}},
      {{"registry", "login"}, {{"TAVREL_PROFILE", "env"}}, C{C::Registry{{RegistryCommand{RegistryCommand::Login{{"env"}}}}}}},
      {{"registry", "credential-helper", "get"},
       {{"TAVREL_PROFILE", "env"}},
       C{C::Registry{{RegistryCommand{RegistryCommand::CredentialHelper{{"get"}}}}}}},
      {{"registry", "credential-helper", "GET"}, {}, C{C::Registry{{RegistryCommand{RegistryCommand::CredentialHelper{{"GET"}}}}}}},
      {{"profile", "list"}, {}, C{C::Profile{{ProfileCommand{ProfileCommand::List{}}}}}},
      {{"profile", "use", "p"}, {}, C{C::Profile{{ProfileCommand{ProfileCommand::Use{"p"}}}}}},
      {{"profile", "remove", "--", "-odd"}, {}, C{C::Profile{{ProfileCommand{ProfileCommand::Remove{"-odd"}}}}}},
      {{"org", "list"}, {}, C{C::Org{{OrgCommand{OrgCommand::List{{std::nullopt}}}}}}},
      {{"org", "switch", "o", "--profile", "p"}, {}, C{C::Org{{OrgCommand{OrgCommand::Switch{"o", {"p"}}}}}}},
      {{"org", "switch", "--profile", "p", "o"}, {}, C{C::Org{{OrgCommand{OrgCommand::Switch{"o", {"p"}}}}}}},
  };
  for (const Case& c : cases) {
    auto r = parse(c.args, c.env);
    // The streamed `error()` is evaluated only when the assertion fails, so it is not touched on a
    // successful result.
    ASSERT_TRUE(r) << joined(c.args) << "\n" << r.error().rendered;
    EXPECT_EQ(r->command, c.expected) << joined(c.args);
  }
}

// The byte 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
TEST(CommandGrammarTest, FallbackThatIsNotUtf8IsAUsageError) {
  auto r = parse({"whoami"}, {{"TAVREL_PROFILE", "\xc3"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ParseErrorKind::InvalidUtf8);
  // The message must name the variable, since nothing on the command line itself is wrong.
  EXPECT_NE(r.error().rendered.find("TAVREL_PROFILE"), std::string::npos);
  // Not read when the option is given.
  EXPECT_TRUE(parse({"whoami", "--profile", "x"}, {{"TAVREL_PROFILE", "\xc3"}}));
}

// `viewtest` and `credential-helper` parse in the tests above, yet help must not mention them.
TEST(CommandGrammarTest, HelpListsVisibleCommandsOnly) {
  const CommandSpec tree = cli_command();
  const std::string root = render_help(tree, {});
  for (const char* word : {"version", "login", "logout", "whoami", "registry", "profile", "org", "help"}) {
    // The line break, the indent and the blank after the word tie the match to an entry of the
    // command list; "org" inside a longer word or a description would not count.
    EXPECT_NE(root.find("\n  " + std::string(word) + " "), std::string::npos) << word;
  }
  EXPECT_EQ(root.find("viewtest"), std::string::npos);
  const std::string registry = render_help(tree, {"registry"});
  EXPECT_NE(registry.find("\n  login "), std::string::npos);
  EXPECT_EQ(registry.find("credential-helper"), std::string::npos);
  EXPECT_NE(render_help(tree, {"login"}).find("--platform <URL>"), std::string::npos);
}

TEST(CommandGrammarTest, ConversionOfMatchesThatDoNotFit) {
  const CommandSpec tree = cli_command();
  // Wraps `inner` as the matches of subcommand `name`, so nesting calls builds a path: sub("org",
  // sub("merge", {})) stands for `org merge`.
  auto sub = [](std::string name, ArgMatches inner) {
    ArgMatches m;
    m.subcommand_name = std::move(name);
    m.subcommand = std::make_shared<const ArgMatches>(std::move(inner));
    return m;
  };
  ArgMatches viewtest_without_flag;
  // `no_frames` is left out while the other flag is present as false: the conversion needs an
  // entry even for a flag that was not given. `http` is missing too, but it is optional and so
  // causes no error.
  viewtest_without_flag.values = {{"both", false}, {"fps", std::uint64_t{30}}, {"frames", std::uint64_t{900}}};
  struct Case {
    ArgMatches matches;
    ParseErrorKind kind;
    std::string message;
  };
  // The second-level rows show that a nested command is checked like a top-level one. Missing
  // arguments are reported by their key in the matches, `no_frames`, not by the option's spelling.
  const Case cases[] = {
      {ArgMatches{}, ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"},
      {sub("nope", {}), ParseErrorKind::InvalidSubcommand, "the subcommand 'nope' wasn't recognized"},
      {sub("org", sub("merge", {})), ParseErrorKind::InvalidSubcommand, "the subcommand 'merge' wasn't recognized"},
      {sub("profile", {}), ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"},
      {sub("profile", sub("use", {})), ParseErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: name"},
      {sub("viewtest", viewtest_without_flag), ParseErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: no_frames"},
  };
  for (const Case& c : cases) {
    auto r = cli_from_matches(tree, c.matches);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    // The prefix and the closing line break pin the whole message line, so a longer message with
    // the same beginning would fail.
    EXPECT_NE(r.error().rendered.find("error: " + c.message + "\n"), std::string::npos) << r.error().rendered;
  }
}

}  // namespace command_grammar_test
}  // namespace tavrel::cli
