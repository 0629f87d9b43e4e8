/*
 * Each writer assembles its whole line, line feed included, and passes it to write_text in one
 * call, whose error goes back to the caller unchanged. Text is painted piece by piece before
 * joining.
 */
#include "cli/cli_lines.h"

#include <string>

#include "cli/command_grammar.h"
#include "cli/terminal_safe_text.h"

namespace tavrel::cli {

namespace {
// "Distribution", the longest label print_version uses, is exactly 12 characters; "Version" gets
// five blanks of filling, so both values start in column 17.
constexpr std::size_t kRowLabelWidth = 12;
}  // namespace

std::expected<void, CliError> print_heading(OutputStream& out, StreamStyle style, std::string_view text) {
  return write_text(out, paint_bold(style, text) + "\n");
}

std::expected<void, CliError> print_row(OutputStream& out, StreamStyle style, std::string_view label,
                                        std::string_view value) {
  std::string line = "  " + paint_dim(style, pad_visible(label, kRowLabelWidth)) + "  ";
  line += value;
  line += '\n';
  return write_text(out, line);
}

std::expected<void, CliError> print_error(OutputStream& err, StreamStyle style, const CliError& error) {
  // Only the message is cleaned: passing the painted prefix through as well would destroy its own
  // escape sequences.
  return write_text(err, paint_error(style, "Error:") + " " + terminal_safe_text(error.display()) + "\n");
}

std::expected<void, CliError> print_version(OutputStream& out, StreamStyle style) {
  if (auto r = print_heading(out, style, "Tavrel CLI"); !r) return r;
  if (auto r = print_row(out, style, "Version", kCliVersion); !r) return r;
  if (auto r = print_row(out, style, "Edition", kCliEdition); !r) return r;
  return print_row(out, style, "Distribution", cli_distribution());
}

}  // namespace tavrel::cli
