// The line writers every status block of the command line uses, the error
// report and the version block.
#pragma once

#include <expected>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/output_stream.h"
#include "cli/stream_style.h"

namespace tavrel::cli {

// The text painted bold and a line feed.
std::expected<void, CliError> print_heading(OutputStream& out, StreamStyle style, std::string_view text);

// Two blanks, the label filled to 12 characters and painted dim, two blanks,
// the value as given, a line feed.
std::expected<void, CliError> print_row(OutputStream& out, StreamStyle style, std::string_view label,
                                        std::string_view value);

// "Error:" painted with the error style, a blank, the chain joined by ": "
// with its control characters written as U+FFFD, a line feed.
std::expected<void, CliError> print_error(OutputStream& err, StreamStyle style, const CliError& error);

// "Tavrel CLI", then the Version, Edition and Distribution rows; stops at
// the first failed line.
std::expected<void, CliError> print_version(OutputStream& out, StreamStyle style);

}  // namespace tavrel::cli
