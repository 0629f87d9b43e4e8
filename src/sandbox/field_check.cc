/*
 * Checks option texts and words the refusal around the field's name. check_field trims first, then
 * tests the trimmed text for emptiness, newlines and control characters, and check_field_list
 * applies it to a list. option_like_refusal stands apart: check_field does not call it, so a dash
 * at the start passes there.
 */
#include "sandbox/field_check.h"

#include "base/debug_quote.h"
#include "base/unicode_trim.h"

namespace tavrel::sandbox {

namespace {

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed a byte of 0x80 or more would be negative, count as
    // below 0x20 and get non-ASCII text refused.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> control_character_refusal(std::string_view name, std::string_view value) {
  if (!holds_control_character(value)) return std::nullopt;
  return std::string(name) + " must not contain control characters: " + base::debug_quote(value);
}

std::optional<std::string> option_like_refusal(std::string_view name, std::string_view value) {
  // Only the first byte is looked at, so " -r x" passes unless it was trimmed beforehand.
  if (!value.starts_with('-')) return std::nullopt;
  return std::string(name) + " must not start with '-': " + base::debug_quote(value);
}

std::expected<std::string, std::string> check_field(std::string_view name, std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(std::string(name) + " must not be empty");
  // Tested before the control characters, which include both of these, so that a newline gets its
  // own message. "a\n" passes, since trimming has already removed its newline.
  if (trimmed.find_first_of("\n\r") != std::string_view::npos) {
    return std::unexpected(std::string(name) + " must not contain newlines");
  }
  if (auto refused = control_character_refusal(name, trimmed)) return std::unexpected(std::move(*refused));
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
