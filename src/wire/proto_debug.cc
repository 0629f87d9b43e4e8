/*
 * Appends single values to a debug text: doubles and strings are passed to the base helpers, while
 * the two byte forms are built here, one as decimal numbers and one as an escaped literal.
 */
#include "wire/proto_debug.h"

#include <cstdint>

#include "base/debug_quote.h"
#include "base/float_text.h"

namespace tavrel::wire::proto {

void append_debug_double(std::string& out, double v) { out += base::format_float_debug(v); }

void append_debug_string(std::string& out, std::string_view v) { base::append_debug_quoted(out, v); }

void append_debug_byte_list(std::string& out, std::span<const std::byte> v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    // The cast makes the byte print as a number: 0xFF gives 255.
    out += std::to_string(static_cast<unsigned>(v[i]));
  }
  out.push_back(']');
}

void append_debug_byte_string(std::string& out, std::span<const std::byte> v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "b\"";
  for (std::byte raw : v) {
    const auto b = static_cast<std::uint8_t>(raw);
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      default:
        // 0x7F is a control character, so it is left out of the printable range and comes out as
        // \x7f.
        if (b >= 0x20 && b < 0x7F) {
          out.push_back(static_cast<char>(b));
        } else {
          out += "\\x";
          // High half first, and two digits even for small values: 0x01 gives \x01.
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        }
    }
  }
  out.push_back('"');
}

}  // namespace tavrel::wire::proto
