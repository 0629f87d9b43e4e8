// The grammar of the `tavrel` command line: its command tree, and the typed
// records a successful parse becomes.
//
// `cli_command` declares the tree on the argument parser (arg_parser.h),
// reading the environment fallbacks TAVREL_PROFILE and TAVREL_PLATFORM_URL as
// it builds; `cli_from_matches` turns the parser's matches into a `Cli`. The
// command bodies read only these records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/arg_parser.h"

namespace tavrel::cli {

inline constexpr std::string_view kCliVersion = "0.1.0-rc.8";
inline constexpr std::string_view kCliEdition = "2026.06-0.1.0-rc.8";

struct ProfileArgs {
  std::optional<std::string> profile;
  friend bool operator==(const ProfileArgs&, const ProfileArgs&) = default;
};

struct LoginArgs {
  ProfileArgs profile;
  std::optional<std::string> platform;
  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};

struct CredentialHelperArgs {
  std::string operation;
  friend bool operator==(const CredentialHelperArgs&, const CredentialHelperArgs&) = default;
};

struct ViewtestArgs {
  std::optional<std::uint16_t> http;
  bool both = false;
  std::uint32_t fps = 30;
  std::uint32_t frames = 900;
  bool no_frames = false;
  friend bool operator==(const ViewtestArgs&, const ViewtestArgs&) = default;
};

struct RegistryCommand {
  struct Login {
    ProfileArgs args;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct CredentialHelper {
    CredentialHelperArgs args;
    friend bool operator==(const CredentialHelper&, const CredentialHelper&) = default;
  };
  std::variant<Login, CredentialHelper> value;
  friend bool operator==(const RegistryCommand&, const RegistryCommand&) = default;
};

struct ProfileCommand {
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  struct Use {
    std::string name;
    friend bool operator==(const Use&, const Use&) = default;
  };
  struct Remove {
    std::string name;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  std::variant<List, Use, Remove> value;
  friend bool operator==(const ProfileCommand&, const ProfileCommand&) = default;
};

struct OrgCommand {
  struct List {
    ProfileArgs args;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Switch {
    std::string id;
    ProfileArgs args;
    friend bool operator==(const Switch&, const Switch&) = default;
  };
  std::variant<List, Switch> value;
  friend bool operator==(const OrgCommand&, const OrgCommand&) = default;
};

struct RegistryArgs {
  RegistryCommand command;
  friend bool operator==(const RegistryArgs&, const RegistryArgs&) = default;
};
struct ProfileCommandArgs {
  ProfileCommand command;
  friend bool operator==(const ProfileCommandArgs&, const ProfileCommandArgs&) = default;
};
struct OrgArgs {
  OrgCommand command;
  friend bool operator==(const OrgArgs&, const OrgArgs&) = default;
};

struct CliCommand {
  struct Version {
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct Login {
    LoginArgs args;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct Logout {
    ProfileArgs args;
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  struct Whoami {
    ProfileArgs args;
    friend bool operator==(const Whoami&, const Whoami&) = default;
  };
  struct Registry {
    RegistryArgs args;
    friend bool operator==(const Registry&, const Registry&) = default;
  };
  struct Profile {
    ProfileCommandArgs args;
    friend bool operator==(const Profile&, const Profile&) = default;
  };
  struct Org {
    OrgArgs args;
    friend bool operator==(const Org&, const Org&) = default;
  };
  struct Viewtest {
    ViewtestArgs args;
    friend bool operator==(const Viewtest&, const Viewtest&) = default;
  };
  std::variant<Version, Login, Logout, Whoami, Registry, Profile, Org, Viewtest> value;
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

struct Cli {
  CliCommand command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// A new tree, built from scratch; the fallbacks are read now.
CommandSpec cli_command();

// The matches of a parse against `cli_command()` as a `Cli`. A result that
// does not fit the grammar fails with a MissingSubcommand, InvalidSubcommand
// or MissingRequiredArgument error of `root`.
std::expected<Cli, ParseFailure> cli_from_matches(const CommandSpec& root, const ArgMatches& matches);

}  // namespace tavrel::cli
