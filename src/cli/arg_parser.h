// The command-line argument parser: a command tree declared as tables, the
// parse of a word list against it, and the help, usage and error texts it
// renders.
//
// Rules: long options only, given as "--name value" or "--name=value"; a flag
// takes no value; an option belongs to one command and may stand before or
// after that command's positional; a word after "--" is always positional.
// Command and option names match in full and by case. Hidden commands parse
// but are never listed. Every command answers "-h"/"--help", a command with
// subcommands also a "help" subcommand, and the root "-V"/"--version". A
// word that is not UTF-8 is refused. The parser never colours its texts.
//
// A parse ends in matches or in a ParseFailure whose kind tells apart help or
// version asked for, help shown because a command is missing, and errors;
// the caller picks the stream and status from the kind.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel::cli {

enum class ArgKind : std::uint8_t {
  Text,    // one value, kept as given
  Flag,    // no value; true when given, else false
  UInt16,  // one value, a decimal 0..65535
  UInt32,  // one value, a decimal 0..4294967295
};

struct OptionSpec {
  std::string id;         // the key of its value in ArgMatches
  std::string long_name;  // written "--{long_name}"
  std::string value_name;
  ArgKind kind = ArgKind::Text;
  std::string help;
  // Parsed like a typed value when the option is absent and has no fallback.
  std::optional<std::string> default_text;
  // The environment variable read when the tree was built, and its raw
  // value then (absent when unset); used only when the option is absent.
  std::optional<std::string> env_name;
  std::optional<std::string> env_value;
};

struct PositionalSpec {
  std::string id;
  std::string value_name;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // the root's: "-V" prints "{name} {version}"
  bool hidden = false;
  // A command group: nothing after it shows its help as a usage error.
  bool requires_subcommand = false;
  std::vector<OptionSpec> options;
  std::optional<PositionalSpec> positional;  // always required
  std::vector<CommandSpec> subcommands;
};

using ArgValue = std::variant<std::string, bool, std::uint64_t>;

struct ArgMatches {
  // By argument id: given values, fallbacks and defaults.
  std::map<std::string, ArgValue> values;
  // The chosen subcommand's word and its matches.
  std::string subcommand_name;
  std::shared_ptr<const ArgMatches> subcommand;
};

enum class ParseErrorKind : std::uint8_t {
  DisplayHelp,                                 // help asked for
  DisplayVersion,                              // version asked for
  DisplayHelpOnMissingArgumentOrSubcommand,    // a command given nothing
  MissingSubcommand,
  InvalidSubcommand,
  MissingRequiredArgument,
  UnknownArgument,
  InvalidValue,
  ValueValidation,
  TooManyValues,
  ArgumentConflict,
  InvalidUtf8,
};

struct ParseFailure {
  ParseErrorKind kind;
  // The text to print, with its own line ends.
  std::string rendered;

  // Help and version asked for are answers, not errors.
  bool asked_for() const {
    return kind == ParseErrorKind::DisplayHelp || kind == ParseErrorKind::DisplayVersion;
  }
};

// Parses `words`, whose first element is the program name (the root's
// name is shown in usage lines whatever it holds).
std::expected<ArgMatches, ParseFailure> parse_args(const CommandSpec& root, const std::vector<std::string>& words);

// The help of the command at `path` (command words below the root; empty for
// the root).
std::string render_help(const CommandSpec& root, const std::vector<std::string>& path);

// An error of `kind` as the parser renders its own: "error: {message}", the
// usage line of the root and the hint to try "--help".
ParseFailure parse_error(const CommandSpec& root, ParseErrorKind kind, std::string_view message);

}  // namespace tavrel::cli
