/*
 * Turns a word list into nested matches by walking a command tree, and renders the help and error
 * texts from that same tree. parse_args keeps a stack of levels, one for each command entered so
 * far; options and positionals go to the innermost level, and a subcommand word pushes a new one.
 * Once the words run out it checks for missing parts, fills in fallbacks and defaults, and links
 * the levels into one result. Failures carry finished text, built from the chain of commands on
 * the stack, so usage lines name the command where parsing stopped.
 */
#include "cli/arg_parser.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>

#include "base/int_parse.h"
#include "base/utf8.h"

namespace tavrel::cli {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Hidden commands are found too, since only the help listing leaves them out. The pointer refers
// into the caller's tree, which must stay in place while levels or chains hold it.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view word) {
  for (const CommandSpec& sub : spec.subcommands) {
    if (sub.name == word) return &sub;
  }
  return nullptr;
}

// Looks only at the given command's own options, so a parent's option is unknown once its
// subcommand has been entered.
const OptionSpec* find_option(const CommandSpec& spec, std::string_view long_name) {
  for (const OptionSpec& opt : spec.options) {
    if (opt.long_name == long_name) return &opt;
  }
  return nullptr;
}

// "--profile <NAME>" or "--both".
std::string option_label(const OptionSpec& opt) {
  std::string out = "--" + opt.long_name;
  if (opt.kind != ArgKind::Flag) out += " <" + opt.value_name + ">";
  return out;
}

std::string command_path_text(const std::vector<const CommandSpec*>& chain) {
  std::string out;
  for (const CommandSpec* spec : chain) {
    if (!out.empty()) out += ' ';
    out += spec->name;
  }
  return out;
}

// The chain must not be empty. A group with options renders as "Usage: app group [OPTIONS]
// <COMMAND>".
std::string usage_line(const std::vector<const CommandSpec*>& chain) {
  const CommandSpec& spec = *chain.back();
  std::string out = "Usage: " + command_path_text(chain);
  if (!spec.options.empty()) out += " [OPTIONS]";
  if (spec.positional) out += " <" + spec.positional->value_name + ">";
  if (!spec.subcommands.empty()) out += " <COMMAND>";
  return out;
}

// Two-column lines: the left texts padded to the widest, then the right.
void append_columns(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // Widths are counted in bytes. With left texts of 4 and 10 bytes, the shorter gets 10 - 4 + 2 =
  // 8 spaces, so both right texts start in the same column. A row without right text gets no
  // trailing spaces.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    if (!right.empty()) {
      out.append(width - left.size() + 2, ' ');
      out += right;
    }
    out += '\n';
  }
}

std::string help_text(const std::vector<const CommandSpec*>& chain) {
  const CommandSpec& spec = *chain.back();
  std::string out = spec.about + "\n\n" + usage_line(chain) + "\n";
  if (!spec.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandSpec& sub : spec.subcommands) {
      if (!sub.hidden) rows.emplace_back(sub.name, sub.about);
    }
    // No spec declares "help"; parse_args handles the word itself, so the row is added by hand to
    // match.
    rows.emplace_back("help", std::string(kHelpAbout));
    out += "\nCommands:\n";
    append_columns(out, rows);
  }
  if (spec.positional) {
    out += "\nArguments:\n";
    append_columns(out, {{"<" + spec.positional->value_name + ">", ""}});
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OptionSpec& opt : spec.options) {
    std::string right = opt.help;
    if (opt.default_text) right += " [default: " + *opt.default_text + "]";
    if (opt.env_name) right += " [env: " + *opt.env_name + "]";
    // The four spaces take the width of "-h, ", which lines up the long names.
    rows.emplace_back("    " + option_label(opt), std::move(right));
  }
  rows.emplace_back("-h, --help", "Print help");
  if (spec.version) rows.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n";
  append_columns(out, rows);
  return out;
}

// The usage line is that of the chain's last command, so the chain should reach the command where
// the error arose.
ParseFailure error_for(const std::vector<const CommandSpec*>& chain, ParseErrorKind kind, std::string_view message) {
  std::string text = "error: " + std::string(message) + "\n\n" + usage_line(chain) +
                     "\n\nFor more information, try '--help'.\n";
  return ParseFailure{kind, std::move(text)};
}

// A typed value from its text, or the reason it is refused.
std::expected<ArgValue, std::string> typed_value(const OptionSpec& opt, const std::string& text) {
  switch (opt.kind) {
    case ArgKind::Text:
      return ArgValue(text);
    // A flag's text is ignored; take_option passes an empty one.
    case ArgKind::Flag:
      return ArgValue(true);
    case ArgKind::UInt16:
    case ArgKind::UInt32: {
      const std::uint64_t max = opt.kind == ArgKind::UInt16 ? 65535u : 4294967295u;
      // Parsing at 64 bits leaves the range check to this function: 70000 for a UInt16 parses and
      // is then refused against 65535. A number too big even for 64 bits fails as PosOverflow and
      // gets the same range message.
      auto parsed = base::parse_int<std::uint64_t>(text);
      if (!parsed) {
        if (parsed.error().kind == base::IntErrorKind::PosOverflow) {
          return std::unexpected(text + " is not in 0..=" + std::to_string(max));
        }
        return std::unexpected(std::string(parsed.error().message()));
      }
      if (*parsed > max) return std::unexpected(text + " is not in 0..=" + std::to_string(max));
      return ArgValue(*parsed);
    }
  }
  // The four kinds all return above; this covers a value outside the enum.
  return std::unexpected(std::string("unknown argument kind"));
}

// Parse state of one command on the path from the root. The last level in the vector is the one
// being parsed.
struct Level {
  const CommandSpec* spec;
  ArgMatches matches;
  std::set<std::string> given;  // ids set from the words
  // Tells a command given nothing from one given something incomplete. The word that selects a
  // subcommand marks its parent, so "app group" leaves group's flag false.
  bool saw_words = false;
  bool positional_done = false;
};

std::vector<const CommandSpec*> chain_of(const std::vector<Level>& levels) {
  std::vector<const CommandSpec*> chain;
  for (const Level& level : levels) chain.push_back(level.spec);
  return chain;
}

// `--name[=value]` at words[i] for the innermost level; advances `i` past a
// value taken from the next word.
std::optional<ParseFailure> take_option(std::vector<Level>& levels, const std::vector<std::string>& words,
                                        std::size_t& i) {
  Level& level = levels.back();
  const std::string& word = words[i];
  const std::size_t eq = word.find('=');
  // The caller has checked for the leading "--", so eq is at least 2 and the subtraction cannot
  // wrap. For "--profile=x" eq is 9 and the name is 7 characters from position 2. Only the first
  // '=' splits, so "--a=b=c" has the value "b=c".
  const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  const OptionSpec* opt = find_option(*level.spec, name);
  if (opt == nullptr) {
    const std::string shown = eq == std::string::npos ? word : word.substr(0, eq);
    return error_for(chain_of(levels), ParseErrorKind::UnknownArgument, "unexpected argument '" + shown + "' found");
  }
  // Repeats are judged by id and before the value is read, so a second use fails even with the
  // same value.
  if (level.given.contains(opt->id)) {
    return error_for(chain_of(levels), ParseErrorKind::ArgumentConflict,
                     "the argument '" + option_label(*opt) + "' cannot be used multiple times");
  }
  std::string text;
  if (opt->kind == ArgKind::Flag) {
    if (eq != std::string::npos) {
      return error_for(chain_of(levels), ParseErrorKind::TooManyValues,
                       "unexpected value '" + word.substr(eq + 1) + "' for '" + option_label(*opt) +
                           "' found; no more were expected");
    }
  } else if (eq != std::string::npos) {
    // "--name=" gives an empty text, which a Text option accepts.
    text = word.substr(eq + 1);
  } else if (i + 1 < words.size() && !(words[i + 1].size() > 1 && words[i + 1][0] == '-')) {
    // Advancing i here keeps the loop in parse_args from reading the value again as a word of its
    // own.
    text = words[++i];
  } else {
    return error_for(chain_of(levels), ParseErrorKind::InvalidValue,
                     "a value is required for '" + option_label(*opt) + "' but none was supplied");
  }
  auto value = typed_value(*opt, text);
  if (!value) {
    return error_for(chain_of(levels), ParseErrorKind::ValueValidation,
                     "invalid value '" + text + "' for '" + option_label(*opt) + "': " + value.error());
  }
  level.matches.values[opt->id] = std::move(*value);
  level.given.insert(opt->id);
  return std::nullopt;
}

// The "help" subcommand: the words after it name the command whose help is
// shown.
ParseFailure help_command(std::vector<const CommandSpec*> chain, const std::vector<std::string>& words,
                          std::size_t next) {
  // Each word is looked up as a subcommand of the one before, so "help group sub" shows sub's
  // help. An option among them is refused as an unrecognized subcommand.
  for (; next < words.size(); ++next) {
    const CommandSpec* sub = find_subcommand(*chain.back(), words[next]);
    if (sub == nullptr) {
      return error_for(chain, ParseErrorKind::InvalidSubcommand, "unrecognized subcommand '" + words[next] + "'");
    }
    chain.push_back(sub);
  }
  return ParseFailure{ParseErrorKind::DisplayHelp, help_text(chain)};
}

// Fallbacks, defaults and false flags for the options the words left out.
std::optional<ParseFailure> fill_absent(std::vector<Level>& levels, std::size_t index) {
  // Runs after the words are parsed, when given is complete. The order is environment value,
  // default text, then false for a flag; another kind with none of these gets no entry, so readers
  // must expect the id to be absent.
  Level& level = levels[index];
  for (const OptionSpec& opt : level.spec->options) {
    if (level.given.contains(opt.id)) continue;
    std::optional<std::string> text;
    // An empty environment value counts as unset and lets the default apply.
    if (opt.env_value && !opt.env_value->empty()) {
      // parse_args validates only the words, so text from the environment is checked here.
      if (!base::validate_utf8(*opt.env_value)) {
        return error_for(chain_of(levels), ParseErrorKind::InvalidUtf8,
                         "invalid UTF-8 was detected in the value of " + opt.env_name.value_or(opt.id));
      }
      text = opt.env_value;
    } else if (opt.default_text) {
      text = opt.default_text;
    } else if (opt.kind == ArgKind::Flag) {
      level.matches.values[opt.id] = false;
      continue;
    }
    if (!text) continue;
    auto value = typed_value(opt, *text);
    if (!value) {
      return error_for(chain_of(levels), ParseErrorKind::ValueValidation,
                       "invalid value '" + *text + "' for '" + option_label(opt) + "': " + value.error());
    }
    level.matches.values[opt.id] = std::move(*value);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ArgMatches, ParseFailure> parse_args(const CommandSpec& root, const std::vector<std::string>& words) {
  std::vector<Level> levels;
  levels.push_back(Level{&root, {}, {}, false, false});
  // The whole list is checked before any word is acted on, so a malformed word is refused even
  // when it follows "--help". Index 0 is the program name and is skipped.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!base::validate_utf8(words[i])) {
      return std::unexpected(
          error_for(chain_of(levels), ParseErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments"));
    }
  }
  bool only_positional = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    // This refers into levels, and the push_back below may move the elements, so that branch must
    // not touch it afterwards.
    Level& level = levels.back();
    level.saw_words = true;
    // The switch stays on for the rest of the list. The "--" itself is not stored, though it
    // already counts as a word seen.
    if (!only_positional && word == "--") {
      only_positional = true;
      continue;
    }
    // A lone "-" fails the length test and is handled as an ordinary word.
    if (!only_positional && word.size() > 1 && word[0] == '-') {
      if (word == "-h" || word == "--help") {
        return std::unexpected(ParseFailure{ParseErrorKind::DisplayHelp, help_text(chain_of(levels))});
      }
      // Where the command has no version, the word falls through and is refused as an unexpected
      // argument.
      if ((word == "-V" || word == "--version") && level.spec->version) {
        return std::unexpected(
            ParseFailure{ParseErrorKind::DisplayVersion, level.spec->name + " " + *level.spec->version + "\n"});
      }
      if (word.starts_with("--")) {
        if (auto failure = take_option(levels, words, i)) return std::unexpected(std::move(*failure));
        continue;
      }
      return std::unexpected(
          error_for(chain_of(levels), ParseErrorKind::UnknownArgument, "unexpected argument '" + word + "' found"));
    }
    // After "--" a word cannot select a subcommand, so "-- help" is taken as a positional or
    // refused.
    if (!level.spec->subcommands.empty() && !only_positional) {
      if (word == "help") return std::unexpected(help_command(chain_of(levels), words, i + 1));
      const CommandSpec* sub = find_subcommand(*level.spec, word);
      if (sub == nullptr) {
        return std::unexpected(
            error_for(chain_of(levels), ParseErrorKind::InvalidSubcommand, "unrecognized subcommand '" + word + "'"));
      }
      levels.push_back(Level{sub, {}, {}, false, false});
      continue;
    }
    if (level.spec->positional && !level.positional_done) {
      level.matches.values[level.spec->positional->id] = word;
      level.positional_done = true;
      continue;
    }
    return std::unexpected(
        error_for(chain_of(levels), ParseErrorKind::UnknownArgument, "unexpected argument '" + word + "' found"));
  }

  // Only the innermost command can still lack something, because each outer one was left by
  // choosing a subcommand.
  const Level& last = levels.back();
  if (!last.spec->subcommands.empty()) {
    // With a required subcommand missing, "app group" shows group's help, while "app group --both"
    // gets the error below because a word was seen.
    if (last.spec->requires_subcommand && !last.saw_words) {
      return std::unexpected(
          ParseFailure{ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, help_text(chain_of(levels))});
    }
    if (last.spec->requires_subcommand) {
      return std::unexpected(error_for(chain_of(levels), ParseErrorKind::MissingSubcommand,
                                       "'" + command_path_text(chain_of(levels)) +
                                           "' requires a subcommand but one was not provided"));
    }
  }
  if (last.spec->positional && !last.positional_done) {
    return std::unexpected(error_for(chain_of(levels), ParseErrorKind::MissingRequiredArgument,
                                     "the following required arguments were not provided:\n  <" +
                                         last.spec->positional->value_name + ">"));
  }
  // Fallbacks come after the checks for missing parts, so a missing argument is reported ahead of
  // a bad environment value. Levels are filled from the root inwards and the first failure wins.
  for (std::size_t index = 0; index < levels.size(); ++index) {
    if (auto failure = fill_absent(levels, index)) return std::unexpected(std::move(*failure));
  }
  // Link the levels innermost first.
  std::shared_ptr<const ArgMatches> inner;
  std::string inner_name;
  // For app, group and sub, sub's matches are wrapped first and moved into group, then group's
  // into app, which is returned by value. The innermost level ends with a null subcommand and an
  // empty name. The decrement inside the condition lets the unsigned index reach 0 without
  // wrapping first.
  for (std::size_t index = levels.size(); index-- > 0;) {
    ArgMatches& m = levels[index].matches;
    m.subcommand = std::move(inner);
    m.subcommand_name = std::move(inner_name);
    if (index == 0) return std::move(m);
    inner_name = levels[index].spec->name;
    inner = std::make_shared<const ArgMatches>(std::move(m));
  }
  // The root level is present from the start, so the loop returns at index 0 before reaching this.
  return ArgMatches{};
}

std::string render_help(const CommandSpec& root, const std::vector<std::string>& path) {
  std::vector<const CommandSpec*> chain{&root};
  for (const std::string& word : path) {
    const CommandSpec* sub = find_subcommand(*chain.back(), word);
    // Unlike help_command, an unknown word is no error: the help shown is that of the deepest
    // command matched so far.
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return help_text(chain);
}

ParseFailure parse_error(const CommandSpec& root, ParseErrorKind kind, std::string_view message) {
  return error_for({&root}, kind, message);
}

}  // namespace tavrel::cli
