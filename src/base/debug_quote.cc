// Debug quoting: escaping of unprintable code points and invalid bytes.
#include "base/debug_quote.h"

#include <algorithm>
#include <iterator>
#include <cstdint>

#include "base/utf8.h"

namespace tavrel::base {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// The unprintable set documented in the header, as inclusive ranges. The
// noncharacters at the end of each plane are tested apart.
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},  {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
};

constexpr char kHex[] = "0123456789abcdef";

// The loop yields the lowest digit first, so digits are collected in a buffer and pushed out
// backwards: 0x1b is stored as 'b', '1' and written as "1b". Testing after the first pass gives
// zero its single digit, and eight slots hold any 32-bit value.
void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Decodes the code point starting at `p`, which begins a well-formed
// sequence; advances `p` past it.
char32_t decode(const unsigned char*& p) {
  // Nothing here checks for the end of the text or for continuation bytes, so the caller must have
  // validated the stretch. The lead byte alone picks the length: E2 80 8B takes the three-byte
  // path, 0x2000 | 0x000 | 0x00B, which is U+200B.
  const unsigned char b = *p++;
  if (b < 0x80) return b;
  if (b < 0xE0) return (char32_t{b} & 0x1F) << 6 | (char32_t{*p++} & 0x3F);
  if (b < 0xF0) {
    char32_t c = (char32_t{b} & 0x0F) << 12;
    c |= (char32_t{*p++} & 0x3F) << 6;
    return c | (char32_t{*p++} & 0x3F);
  }
  char32_t c = (char32_t{b} & 0x07) << 18;
  c |= (char32_t{*p++} & 0x3F) << 12;
  c |= (char32_t{*p++} & 0x3F) << 6;
  return c | (char32_t{*p++} & 0x3F);
}

// Appends one well-formed stretch of text, escaping as needed.
void append_valid(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // The start is kept because decode moves `p`; a printable character is then copied as its
    // original bytes, with no re-encoding.
    const unsigned char* start = p;
    const char32_t c = decode(p);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (is_debug_printable(c)) {
      out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    } else {
      out += "\\u{";
      append_hex(out, static_cast<std::uint32_t>(c));
      out.push_back('}');
    }
  }
}

}  // namespace

bool is_debug_printable(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;  // not a scalar value
  // The mask drops the plane number and the lowest bit, so one comparison covers both code points
  // in every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  return std::none_of(std::begin(kUnprintable), std::end(kUnprintable),
                      [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Each pass writes the valid stretch, then the bad bytes, and validates again from what follows.
// For a, FF, b the first pass writes a\x{ff} and the second finishes with b.
void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    auto checked = validate_utf8(text);
    if (checked) {
      append_valid(out, text);
      break;
    }
    const Utf8Error& err = checked.error();
    append_valid(out, text.substr(0, err.valid_up_to));
    // Without an error length, everything from the error to the end counts as bad, as when the
    // text stops inside a sequence.
    const std::size_t bad = err.error_len ? *err.error_len : text.size() - err.valid_up_to;
    for (std::size_t i = 0; i < bad; ++i) {
      const auto b = static_cast<unsigned char>(text[err.valid_up_to + i]);
      out += "\\x{";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      out.push_back('}');
    }
    text.remove_prefix(err.valid_up_to + bad);
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; only escapes make the result longer.
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

std::string debug_quote_list(std::span<const std::string> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, list[i]);
  }
  out += "]";
  return out;
}

}  // namespace tavrel::base
