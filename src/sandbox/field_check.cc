#include "sandbox/field_check.h"

#include "base/unicode_trim.h"

namespace tavrel::sandbox {

std::expected<std::string, std::string> check_field(std::string_view name, std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(std::string(name) + " must not be empty");
  if (trimmed.find_first_of("\n\r") != std::string_view::npos) {
    return std::unexpected(std::string(name) + " must not contain newlines");
  }
  return std::string(trimmed);
}

std::expected<std::vector<std::string>, std::string> check_field_list(std::string_view name,
                                                                      const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto checked = check_field(name, text);
    if (!checked) return std::unexpected(checked.error());
    out.push_back(std::move(*checked));
  }
  return out;
}

}  // namespace tavrel::sandbox
