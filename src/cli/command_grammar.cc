/*
 * Holds both halves of the command line's grammar: cli_command builds the tree of commands and
 * options that the parser works from, and cli_from_matches turns the parser's matches into the
 * typed Cli that cli_main dispatches on. The halves are tied together only by strings: an option's
 * or positional's id and a command's name must be spelled the same in the tree and in the
 * conversion. Matches nest one level per command word, and the conversion descends with them.
 * Where the two halves disagree, the result is a ParseFailure, not an exception.
 */
#include "cli/command_grammar.h"

#include <cstdlib>
#include <utility>

#include "cli/platform_settings.h"

namespace tavrel::cli {

namespace {

// An unset variable gives nullopt, but one set to nothing gives an empty string, so the two stay
// distinguishable. The text is copied because the pointer from getenv can become invalid when the
// environment changes.
std::optional<std::string> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The environment is read while the tree is being built, so a later change to TAVREL_PROFILE has
// no effect on an existing tree. Commands that share this option all store it under the id
// "profile", which MatchReader::profile_args looks up.
OptionSpec profile_option() {
  return OptionSpec{"profile", "profile", "NAME", ArgKind::Text,
                    "Profile name (defaults to the configured default profile)", std::nullopt,
                    "TAVREL_PROFILE", raw_env("TAVREL_PROFILE")};
}

OptionSpec platform_option() {
  return OptionSpec{"platform",
                    "platform",
                    "URL",
                    ArgKind::Text,
                    "Platform base URL, e.g. https://tavrel.internal.example (defaults to the hosted platform, " +
                        std::string(kHostedPlatformUrl) + "; remembered per profile afterwards)",
                    std::nullopt,
                    "TAVREL_PLATFORM_URL",
                    raw_env("TAVREL_PLATFORM_URL")};
}

// For options without an environment variable: the two trailing nullopts are the variable's name
// and its value. Leaving out `default_text` makes the option truly optional, so it must then be
// read with an optional_ method unless it is a flag.
OptionSpec plain_option(std::string id, std::string long_name, std::string value_name, ArgKind kind,
                        std::string help, std::optional<std::string> default_text = std::nullopt) {
  return OptionSpec{std::move(id), std::move(long_name), std::move(value_name), kind, std::move(help),
                    std::move(default_text), std::nullopt, std::nullopt};
}

// Sets only the name and the help text; callers add options, positionals and the hidden or
// requires_subcommand marks afterwards.
CommandSpec command(std::string name, std::string about) {
  CommandSpec spec;
  spec.name = std::move(name);
  spec.about = std::move(about);
  return spec;
}

CommandSpec registry_group() {
  CommandSpec registry = command("registry", "Authenticate container tooling with the platform's image registry");
  registry.requires_subcommand = true;
  CommandSpec login = command("login", "Log Docker in to the platform's image registry using the current session");
  login.options.push_back(profile_option());
  CommandSpec helper = command("credential-helper",
                               "Docker credential-helper protocol endpoint (invoked by docker as "
                               "docker-credential-tavrel, not by hand)");
  // Docker calls this command by itself, so it is kept out of the help shown to users but still
  // parses.
  helper.hidden = true;
  helper.positional = PositionalSpec{"operation", "OPERATION"};
  registry.subcommands = {std::move(login), std::move(helper)};
  return registry;
}

CommandSpec profile_group() {
  CommandSpec profile = command("profile", "Manage named platform profiles");
  profile.requires_subcommand = true;
  CommandSpec use = command("use", "Set the default profile used when --profile/TAVREL_PROFILE is absent");
  // `use` and `remove` both call their positional "name"; profile_from reads it under that id for
  // either one.
  use.positional = PositionalSpec{"name", "NAME"};
  CommandSpec remove = command("remove", "Delete a profile: its stored credential and its config entry");
  remove.positional = PositionalSpec{"name", "NAME"};
  profile.subcommands = {command("list", "List profiles, marking the default and each profile's sign-in state"),
                         std::move(use), std::move(remove)};
  return profile;
}

CommandSpec org_group() {
  CommandSpec org = command("org", "List the organizations you belong to, or switch the active one");
  org.requires_subcommand = true;
  CommandSpec list = command("list", "List the organizations the signed-in user belongs to");
  list.options.push_back(profile_option());
  // Unlike `list`, this needs a positional besides the profile option. In `org switch org_1`,
  // "org_1" is stored under "id", and org_from reports a missing argument if nothing is there.
  CommandSpec change =
      command("switch", "Make an organization the profile's active one (identity-provider org id, org_...)");
  change.positional = PositionalSpec{"id", "ID"};
  change.options.push_back(profile_option());
  org.subcommands = {std::move(list), std::move(change)};
  return org;
}

CommandSpec viewtest_command() {
  CommandSpec viewtest =
      command("viewtest", "Smoke-test the terminal/HTTP renderer with synthetic frames (diagnostic)");
  viewtest.hidden = true;
  // The first text of each option is the id used for lookup, the second the spelling typed by the
  // user: `--no-frames` is read back as "no_frames". `--http` has no default, so its absence means
  // no port was asked for, while fps and frames always fall back to a number. With the defaults,
  // 900 frames at 30 per second run for about 30 seconds.
  viewtest.options = {
      plain_option("http", "http", "PORT", ArgKind::UInt16,
                   "Serve a full-res browser view on this port instead of the terminal"),
      plain_option("both", "both", "", ArgKind::Flag, "Drive the terminal AND the browser at once (use with --http)"),
      plain_option("fps", "fps", "FPS", ArgKind::UInt32, "Target frames per second", "30"),
      plain_option("frames", "frames", "FRAMES", ArgKind::UInt32, "Stop after this many frames", "900"),
      plain_option("no_frames", "no-frames", "", ArgKind::Flag,
                   "Feed only the HUD, never an image (mimics an env with no camera frames)"),
  };
  return viewtest;
}

// Used when the matches lack a subcommand although the tree marks the command as requiring one. It
// takes the root rather than the group concerned, as do the two builders below.
ParseFailure missing_subcommand(const CommandSpec& root) {
  return parse_error(root, ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
}

// A mistyped word such as `who` is already refused by the parser with its own wording. This
// answers a name that the tree accepts but the conversion has no branch for, for example a command
// added to cli_command only.
ParseFailure invalid_subcommand(const CommandSpec& root, const std::string& word) {
  return parse_error(root, ParseErrorKind::InvalidSubcommand, "the subcommand '" + word + "' wasn't recognized");
}

ParseFailure missing_argument(const CommandSpec& root, std::string_view id) {
  return parse_error(root, ParseErrorKind::MissingRequiredArgument,
                     "the following required argument was not provided: " + std::string(id));
}

// Reads the matches of one command by argument id; the first missing
// required value is kept as the failure.
class MatchReader {
 public:
  // Both arguments are kept as references, so the root and the matches must outlive the reader.
  MatchReader(const CommandSpec& root, const ArgMatches& matches) : root_(root), matches_(matches) {}

  std::optional<std::string> optional_text(const std::string& id) {
    auto it = matches_.values.find(id);
    if (it == matches_.values.end()) return std::nullopt;
    // A value of another type is treated like an absent one; a wrong ArgKind in the tree therefore
    // shows up as a missing argument, not as an exception from the variant.
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    return std::nullopt;
  }
  std::optional<std::uint64_t> optional_number(const std::string& id) {
    auto it = matches_.values.find(id);
    if (it == matches_.values.end()) return std::nullopt;
    if (const auto* n = std::get_if<std::uint64_t>(&it->second)) return *n;
    return std::nullopt;
  }
  // A missing value is recorded and an empty string returned, so that building the command can go
  // on. The result is only meaningful once finish has looked at the recorded failure; `number`
  // works the same way with 0.
  std::string text(const std::string& id) {
    auto value = optional_text(id);
    if (!value) fail(id);
    return value.value_or(std::string());
  }
  std::uint64_t number(const std::string& id) {
    auto value = optional_number(id);
    if (!value) fail(id);
    return value.value_or(0);
  }
  // A flag the user left out must still be present in the matches as false. No entry at all counts
  // as a missing argument.
  bool flag(const std::string& id) {
    auto it = matches_.values.find(id);
    const bool* value = it == matches_.values.end() ? nullptr : std::get_if<bool>(&it->second);
    if (value == nullptr) {
      fail(id);
      return false;
    }
    return *value;
  }
  ProfileArgs profile_args() { return ProfileArgs{optional_text("profile")}; }

  const std::optional<ParseFailure>& failure() const { return failure_; }

 private:
  // Later failures are dropped: if both "fps" and "frames" were missing, the report would name
  // "fps", which is read first.
  void fail(std::string_view id) {
    if (!failure_) failure_ = missing_argument(root_, id);
  }

  const CommandSpec& root_;
  const ArgMatches& matches_;
  std::optional<ParseFailure> failure_;
};

// Exchanges the built value for the reader's failure, if there is one. Callers may read arguments
// inside the call itself, because `value` is fully built before the body runs and the reader is
// passed by reference, so failures recorded on the way are seen here.
template <class T>
std::expected<T, ParseFailure> finish(const MatchReader& reader, T value) {
  if (reader.failure()) return std::unexpected(*reader.failure());
  return value;
}

// `m` holds the matches of `registry` itself; the arguments sit one level further down, so the
// reader is set on the nested subcommand. profile_from and org_from descend the same way.
std::expected<RegistryCommand, ParseFailure> registry_from(const CommandSpec& root, const ArgMatches& m) {
  if (!m.subcommand) return std::unexpected(missing_subcommand(root));
  MatchReader reader(root, *m.subcommand);
  if (m.subcommand_name == "login") return finish(reader, RegistryCommand{RegistryCommand::Login{reader.profile_args()}});
  if (m.subcommand_name == "credential-helper") {
    return finish(reader, RegistryCommand{RegistryCommand::CredentialHelper{{reader.text("operation")}}});
  }
  return std::unexpected(invalid_subcommand(root, m.subcommand_name));
}

std::expected<ProfileCommand, ParseFailure> profile_from(const CommandSpec& root, const ArgMatches& m) {
  if (!m.subcommand) return std::unexpected(missing_subcommand(root));
  MatchReader reader(root, *m.subcommand);
  // No argument is read for `list`, so there is no failure to check and finish is not needed.
  if (m.subcommand_name == "list") return ProfileCommand{ProfileCommand::List{}};
  if (m.subcommand_name == "use") return finish(reader, ProfileCommand{ProfileCommand::Use{reader.text("name")}});
  if (m.subcommand_name == "remove") {
    return finish(reader, ProfileCommand{ProfileCommand::Remove{reader.text("name")}});
  }
  return std::unexpected(invalid_subcommand(root, m.subcommand_name));
}

std::expected<OrgCommand, ParseFailure> org_from(const CommandSpec& root, const ArgMatches& m) {
  if (!m.subcommand) return std::unexpected(missing_subcommand(root));
  MatchReader reader(root, *m.subcommand);
  if (m.subcommand_name == "list") return finish(reader, OrgCommand{OrgCommand::List{reader.profile_args()}});
  if (m.subcommand_name == "switch") {
    std::string id = reader.text("id");
    return finish(reader, OrgCommand{OrgCommand::Switch{std::move(id), reader.profile_args()}});
  }
  return std::unexpected(invalid_subcommand(root, m.subcommand_name));
}

// `m` already belongs to `word`. Commands without subcommands read their arguments straight from
// it, while the groups pass it on to be opened one level deeper. For `org switch org_1`, `word` is
// "org" and org_from finds "switch" inside `m`.
std::expected<CliCommand, ParseFailure> top_from(const CommandSpec& root, const std::string& word,
                                                 const ArgMatches& m) {
  MatchReader reader(root, m);
  if (word == "version") return CliCommand{CliCommand::Version{}};
  if (word == "login") {
    ProfileArgs profile = reader.profile_args();
    // Both values are optional, and an absent one records no failure, so login, logout and whoami
    // return without finish.
    return CliCommand{CliCommand::Login{LoginArgs{std::move(profile), reader.optional_text("platform")}}};
  }
  if (word == "logout") return CliCommand{CliCommand::Logout{reader.profile_args()}};
  if (word == "whoami") return CliCommand{CliCommand::Whoami{reader.profile_args()}};
  if (word == "registry") {
    auto sub = registry_from(root, m);
    if (!sub) return std::unexpected(std::move(sub.error()));
    return CliCommand{CliCommand::Registry{RegistryArgs{std::move(*sub)}}};
  }
  if (word == "profile") {
    auto sub = profile_from(root, m);
    if (!sub) return std::unexpected(std::move(sub.error()));
    return CliCommand{CliCommand::Profile{ProfileCommandArgs{std::move(*sub)}}};
  }
  if (word == "org") {
    auto sub = org_from(root, m);
    if (!sub) return std::unexpected(std::move(sub.error()));
    return CliCommand{CliCommand::Org{OrgArgs{std::move(*sub)}}};
  }
  if (word == "viewtest") {
    ViewtestArgs args;
    // The reader delivers 64-bit numbers and the casts would silently drop high bits: 65537 would
    // become port 1. The ranges therefore have to be enforced during parsing, through the UInt16
    // and UInt32 kinds given in viewtest_command.
    if (auto port = reader.optional_number("http")) args.http = static_cast<std::uint16_t>(*port);
    args.both = reader.flag("both");
    args.fps = static_cast<std::uint32_t>(reader.number("fps"));
    args.frames = static_cast<std::uint32_t>(reader.number("frames"));
    args.no_frames = reader.flag("no_frames");
    return finish(reader, CliCommand{CliCommand::Viewtest{args}});
  }
  return std::unexpected(invalid_subcommand(root, word));
}

}  // namespace

// Each call builds a fresh tree and reads the environment again. The root needs a subcommand, so a
// bare `tavrel` is a usage error, and its version text comes from the same constant as the Version
// row of print_version. A new command needs an entry here, a branch in top_from and one in
// run_command.
CommandSpec cli_command() {
  CommandSpec root = command("tavrel", "Tavrel: infrastructure for evaluating models against environments");
  root.version = std::string(kCliVersion);
  root.requires_subcommand = true;
  CommandSpec login = command("login", "Sign in to an Tavrel managed platform (OAuth device flow)");
  login.options = {profile_option(), platform_option()};
  CommandSpec logout = command("logout", "Delete the stored credential for a profile");
  logout.options.push_back(profile_option());
  CommandSpec whoami = command("whoami",
                               "Show the active profile, its platform, and sign-in state (exits nonzero unless "
                               "signed in with a verified session)");
  whoami.options.push_back(profile_option());
  root.subcommands = {command("version", "Print Tavrel CLI version and distribution details"),
                      std::move(login),
                      std::move(logout),
                      std::move(whoami),
                      registry_group(),
                      profile_group(),
                      org_group(),
                      viewtest_command()};
  return root;
}

// `root` should be the tree the matches were parsed with, since failures found here are built from
// it.
std::expected<Cli, ParseFailure> cli_from_matches(const CommandSpec& root, const ArgMatches& matches) {
  if (!matches.subcommand) return std::unexpected(missing_subcommand(root));
  auto command = top_from(root, matches.subcommand_name, *matches.subcommand);
  if (!command) return std::unexpected(std::move(command.error()));
  return Cli{std::move(*command)};
}

}  // namespace tavrel::cli
