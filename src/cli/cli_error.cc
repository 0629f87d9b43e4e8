/*
 * Joins the chain's messages in stored order into one text, separated by colons.
 */
#include "cli/cli_error.h"

namespace tavrel::cli {

std::string CliError::display() const {
  std::string out;
  for (const std::string& m : chain) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace tavrel::cli
