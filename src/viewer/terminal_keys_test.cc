/*
 * Tables of inputs pin down how terminal bytes become keys and what a key does to the shared
 * viewer state. Decoder rows feed a list of reads to a new decoder, optionally end the wait, and
 * compare the collected keys in order. Key rows set a source count and a selection, apply one key,
 * and read back the selection, quit and skip. A new case is a new row, and a failing row prints
 * its inputs.
 */
#include "viewer/terminal_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::viewer {
namespace terminal_keys_test {

using Code = Key::Code;

TEST(KeyDecoder, DecodesRawModeBytes) {
  // In these literals a hex escape takes every hex digit after it, so a row with ESC followed by a
  // letter from a to f needs two adjacent literals.
  const struct {
    std::vector<std::string> reads;  // one feed per entry
    // Ends the wait once, after the last read; the keys of timeout() are appended to those of the
    // reads.
    bool then_timeout;
    std::vector<Key> keys;
  } rows[] = {
      {{"q"}, false, {Key::character('q')}},
      {{"nN "}, false, {Key::character('n'), Key::character('N'), Key::character(' ')}},
      {{"\x1b[D\x1b[C\x1b[A\x1b[B"}, false, {Key::of(Code::Left), Key::of(Code::Right), Key::of(Code::Up), Key::of(Code::Down)}},
      {{"\x1bOD\x1bOC"}, false, {Key::of(Code::Left), Key::of(Code::Right)}},  // SS3 arrows (application mode)
      {{"\x1b[1;5C"}, false, {Key::of(Code::Right)}},                          // with modifiers
      {{"\x1b[H5"}, false, {Key::of(Code::Other), Key::character('5')}},        // Home
      {{"\t"}, false, {Key::of(Code::Tab)}},
      {{"\x03\x04"}, false, {Key::character('c', true), Key::character('d', true)}},
      {{"c"}, false, {Key::character('c')}},
      {{"\x1b"}, false, {}},                                  // may still become a sequence
      {{"\x1b"}, true, {Key::of(Code::Esc)}},                 // nothing followed within the wait
      {{"\x1b["}, true, {}},                                  // a cut sequence is dropped
      {{"\x1b[", "D"}, false, {Key::of(Code::Left)}},         // a sequence split across reads
      {{"\x1b", "[D"}, false, {Key::of(Code::Left)}},
      {{"\x1bq"}, false, {Key::character('q')}},              // Alt-q
      {{"\x1b\x1b"}, false, {Key::of(Code::Esc)}},
      {{"\xc3\xa9x"}, false, {Key::of(Code::Other), Key::character('x')}},
      {{"\xc3", "\xa9"}, false, {Key::of(Code::Other)}},
  };
  for (const auto& row : rows) {
    // A new decoder per row: the lone ESC that gives no key stays pending and would otherwise join
    // the next row's bytes.
    KeyDecoder decoder;
    std::vector<Key> keys;
    std::string shown;
    for (const std::string& read : row.reads) {
      for (const Key& key : decoder.feed(read)) keys.push_back(key);
      // The brackets keep read boundaries visible, so a sequence fed whole and the same bytes fed
      // in two reads print differently.
      shown += "[" + read + "]";
    }
    if (row.then_timeout) {
      for (const Key& key : decoder.timeout()) keys.push_back(key);
    }
    EXPECT_EQ(keys, row.keys) << shown;
  }
}

// "D" would complete the pending ESC [ to Left. Getting the plain character instead shows that
// timeout() really discards the unfinished bytes and does not merely report no key.
TEST(KeyDecoder, AfterATimeoutDecodingStartsAfresh) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b[").empty());
  EXPECT_TRUE(decoder.timeout().empty());
  EXPECT_EQ(decoder.feed("D"), std::vector<Key>{Key::character('D')});
}

TEST(ApplyKey, QuitSkipAndSelection) {
  const struct {
    std::size_t sources;
    // May lie past the list: with 3 sources, 7 counts as index 2, so Right wraps to 0, and Up,
    // which moves nothing, still stores 2.
    std::size_t selected;
    Key key;
    std::size_t selected_after;
    bool quit;
    bool skip;
  } rows[] = {
      {3, 0, Key::of(Code::Left), 2, false, false},          // wraps to the last
      {3, 1, Key::of(Code::Left), 0, false, false},
      {3, 2, Key::of(Code::Right), 0, false, false},         // wraps to the first
      {3, 2, Key::character(' '), 0, false, false},
      {3, 0, Key::of(Code::Tab), 1, false, false},
      {3, 0, Key::character('2'), 1, false, false},
      {3, 1, Key::character('5'), 1, false, false},          // no fifth source: kept
      {3, 1, Key::character('0'), 1, false, false},
      {3, 7, Key::of(Code::Up), 2, false, false},            // past the list: the last is stored
      {3, 7, Key::of(Code::Right), 0, false, false},
      {3, 7, Key::character('c'), 2, false, false},          // "c" without Ctrl is no quit key
      {0, 0, Key::of(Code::Right), 0, false, false},         // no sources: nothing moves
      {0, 4, Key::of(Code::Left), 4, false, false},
      {3, 1, Key::of(Code::Esc), 1, true, false},
      {3, 1, Key::character('q'), 1, true, false},
      {3, 1, Key::character('Q'), 1, true, false},
      {3, 1, Key::character('c', true), 1, true, false},
      {3, 1, Key::character('d', true), 1, true, false},
      {0, 0, Key::character('q'), 0, true, false},
      {3, 1, Key::character('n'), 1, false, true},
      {3, 1, Key::character('N'), 1, false, true},
      {3, 1, Key::character('2', true), 1, false, false},
  };
  for (const auto& row : rows) {
    // Fresh state per row, so a quit or skip request cannot carry over into the next one.
    ViewerShared shared(false);
    shared.set_sources(std::vector<std::string>(row.sources, "cam"));
    // The row with no sources and selection 4 relies on select() storing an index past the list
    // unchanged.
    shared.select(row.selected);
    apply_key(row.key, shared);
    // An enum class has no text form, so the code is printed as its position in Key::Code: Left
    // shows as 2.
    const std::string shown = std::to_string(row.sources) + " sources, selected " + std::to_string(row.selected) +
                              ", key " + std::to_string(static_cast<int>(row.key.code)) + " '" + row.key.ch + "'";
    EXPECT_EQ(shared.selected(), row.selected_after) << shown;
    EXPECT_EQ(shared.quit_requested(), row.quit) << shown;
    EXPECT_EQ(shared.take_skip(), row.skip) << shown;
  }
}

}  // namespace terminal_keys_test
}  // namespace tavrel::viewer
