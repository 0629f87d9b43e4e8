/*
 * Single-quotes text for a POSIX shell, one string or a list, copying other characters unchanged.
 */
#include "sandbox/shell_quote.h"

namespace tavrel::sandbox {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, hence the closing and reopening.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string> shell_quote_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(shell_quote(t));
  return out;
}

}  // namespace tavrel::sandbox
