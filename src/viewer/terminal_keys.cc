#include "viewer/terminal_keys.h"

#include <algorithm>
#include <cstddef>

namespace tavrel::viewer {

namespace {

constexpr char kEsc = 0x1b;

// How many bytes of `bytes` (which starts with ESC) one escape sequence
// takes, or 0 when it is not complete yet.
std::size_t escape_length(std::string_view bytes) {
  if (bytes.size() < 2) return 0;
  if (bytes[1] == '[') {
    // CSI: parameter and intermediate bytes, then one final byte 0x40-0x7E.
    for (std::size_t i = 2; i < bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (b >= 0x40 && b <= 0x7e) return i + 1;
      if (b < 0x20 || b > 0x3f) return i;  // malformed: end it before the stray byte
    }
    return 0;
  }
  if (bytes[1] == 'O') return bytes.size() < 3 ? 0 : 3;  // SS3: one final byte
  return 2;  // ESC and a key: the key typed with Alt
}

Key escape_key(std::string_view sequence) {
  if (sequence.size() == 2) {
    // Alt held: the key itself (q with any modifier still quits).
    const char c = sequence[1];
    if (c == kEsc) return Key::of(Key::Code::Esc);
    if (static_cast<unsigned char>(c) < 0x80 && c >= 0x20 && c != 0x7f) return Key::character(c);
    return Key::of(Key::Code::Other);
  }
  switch (sequence.back()) {
    case 'A': return Key::of(Key::Code::Up);
    case 'B': return Key::of(Key::Code::Down);
    case 'C': return Key::of(Key::Code::Right);
    case 'D': return Key::of(Key::Code::Left);
    default: return Key::of(Key::Code::Other);
  }
}

Key byte_key(unsigned char b) {
  if (b == '\t') return Key::of(Key::Code::Tab);
  if (b >= 1 && b <= 26 && b != '\r' && b != '\n') return Key::character(static_cast<char>('a' + b - 1), true);
  if (b >= 0x20 && b < 0x7f) return Key::character(static_cast<char>(b));
  return Key::of(Key::Code::Other);
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<Key> keys;
  std::size_t at = 0;
  while (at < pending_.size()) {
    const std::string_view rest = std::string_view(pending_).substr(at);
    const auto b = static_cast<unsigned char>(rest[0]);
    if (b == kEsc) {
      const std::size_t n = escape_length(rest);
      if (n == 0) break;
      keys.push_back(escape_key(rest.substr(0, n)));
      at += n;
    } else if (b >= 0x80) {
      // A character beyond ASCII selects nothing; skip the whole of it.
      const std::size_t n = utf8_length(b);
      if (rest.size() < n) break;
      keys.push_back(Key::of(Key::Code::Other));
      at += n;
    } else {
      keys.push_back(byte_key(b));
      ++at;
    }
  }
  pending_.erase(0, at);
  return keys;
}

std::vector<Key> KeyDecoder::timeout() {
  std::vector<Key> keys;
  if (pending_.size() == 1 && pending_[0] == kEsc) keys.push_back(Key::of(Key::Code::Esc));
  pending_.clear();
  return keys;
}

void apply_key(const Key& key, ViewerShared& shared) {
  const bool is_char = key.code == Key::Code::Char;
  if (key.code == Key::Code::Esc || (is_char && (key.ch == 'q' || key.ch == 'Q')) ||
      (is_char && key.ctrl && (key.ch == 'c' || key.ch == 'd'))) {
    shared.request_quit();
    return;
  }
  if (is_char && (key.ch == 'n' || key.ch == 'N')) {
    shared.request_skip();
    return;
  }
  const std::size_t k = shared.source_count();
  if (k == 0) return;
  const std::size_t s = std::min(shared.selected(), k - 1);
  std::size_t next = s;
  if (key.code == Key::Code::Left) {
    next = (s + k - 1) % k;
  } else if (key.code == Key::Code::Right || key.code == Key::Code::Tab || (is_char && !key.ctrl && key.ch == ' ')) {
    next = (s + 1) % k;
  } else if (is_char && !key.ctrl && key.ch >= '1' && key.ch <= '9') {
    const std::size_t digit = static_cast<std::size_t>(key.ch - '1');
    if (digit < k) next = digit;
  }
  shared.select(next);
}

}  // namespace tavrel::viewer
