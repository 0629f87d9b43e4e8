// UTF-8 validation: an ASCII fast path plus a byte-exact decoder for the rest.
#include "base/utf8.h"

#include <cstring>

namespace tavrel::base {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Skips ASCII from `i` two words at a time; returns the first index whose
// 16-byte block holds a non-ASCII byte (or the tail start).
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i + 16 <= n) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    if (((a | b) & kHighBits) != 0) break;
    i += 16;
  }
  return i;
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i = skip_ascii(p, i, n);
    if (i >= n) break;
    const unsigned char first = p[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto invalid = [&](std::uint8_t len) {
      return std::unexpected(Utf8Error{start, len});
    };
    auto incomplete = [&] { return std::unexpected(Utf8Error{start, std::nullopt}); };

    if (first >= 0xC2 && first <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!is_utf8_continuation(p[i + 1])) return invalid(1);
      i += 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      const unsigned char second = p[i + 1];
      // The second byte's admitted range excludes overlongs (after E0) and
      // surrogates (after ED).
      const unsigned char lo = first == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = first == 0xED ? 0x9F : 0xBF;
      if (second < lo || second > hi) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!is_utf8_continuation(p[i + 2])) return invalid(2);
      i += 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      const unsigned char second = p[i + 1];
      // Excludes overlongs (after F0) and code points above U+10FFFF (after F4).
      const unsigned char lo = first == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = first == 0xF4 ? 0x8F : 0xBF;
      if (second < lo || second > hi) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!is_utf8_continuation(p[i + 2])) return invalid(2);
      if (i + 3 >= n) return incomplete();
      if (!is_utf8_continuation(p[i + 3])) return invalid(3);
      i += 4;
    } else {
      // A stray continuation byte, an overlong lead (C0, C1) or F5..FF.
      return invalid(1);
    }
  }
  return {};
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto checked = validate_utf8(bytes);
    if (checked) {
      out += bytes;
      break;
    }
    const std::size_t good = checked.error().valid_up_to;
    out += bytes.substr(0, good);
    out += "\xEF\xBF\xBD";
    // An incomplete sequence at the end is one invalid subpart.
    const std::size_t bad = checked.error().error_len ? *checked.error().error_len : bytes.size() - good;
    bytes.remove_prefix(good + bad);
  }
  return out;
}

}  // namespace tavrel::base
