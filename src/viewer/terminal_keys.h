// Keys of the terminal view: the bytes a terminal sends in raw mode decoded
// into key presses, and what each press does to the viewer's shared state.
//
// Esc, q, Q, Ctrl-C and Ctrl-D ask the whole run to stop; n and N ask to
// skip the episode; Left, Right, Tab, Space and the digits 1 to 9 move the
// source selection. In raw mode Ctrl-C arrives as the byte 0x03 and raises
// no signal, so it is one more quit key here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "viewer/viewer_shared.h"

namespace tavrel::viewer {

struct Key {
  enum class Code { Char, Esc, Left, Right, Up, Down, Tab, Other };
  Code code = Code::Other;
  char ch = 0;        // Char: the ASCII character (letters keep their case)
  bool ctrl = false;  // Char: typed with Ctrl held

  static Key character(char c, bool ctrl = false) { return {Code::Char, c, ctrl}; }
  static Key of(Code code) { return {code, 0, false}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// Turns the byte stream of a raw-mode terminal into keys. A sequence split
// across reads is completed by the next read; an ESC that nothing followed
// by the end of a wait is the Esc key.
class KeyDecoder {
 public:
  // The keys completed by `bytes`.
  std::vector<Key> feed(std::string_view bytes);
  // The wait ended with no input: a lone pending ESC is Esc, any other
  // unfinished sequence is dropped.
  std::vector<Key> timeout();

 private:
  std::string pending_;
};

// Applies one key to `shared`: sets quit or skip, or moves `selected` within
// the current source list (nothing changes when the list is empty; a
// selection past the end counts as the last source).
void apply_key(const Key& key, ViewerShared& shared);

}  // namespace tavrel::viewer
