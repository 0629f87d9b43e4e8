/*
 * Checks validate_utf8 for the exact position, length and message of the first error. A table
 * covers the edges of each sequence length, and generated texts then move errors across the
 * 16-byte blocks of the ASCII pass. Decoding with replacement is not exercised here.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrel::base {
namespace utf8_test {

// One input and its expected outcome. When valid_up_to is absent, error_len and message are not
// compared; when it is present, an absent error_len means the input ended inside a sequence.
struct Utf8Case {
  std::string bytes;
  std::optional<std::size_t> valid_up_to;  // nullopt: the text is valid
  std::optional<std::uint8_t> error_len;
  const char* message;
  const char* why;
};

// Literals such as "\xC2" "a" are split because 'a' is a hex digit and would otherwise join the
// escape. The NUL row passes its length explicitly, since construction from a plain literal would
// stop at the NUL.
const Utf8Case kCases[] = {
    {"", std::nullopt, std::nullopt, "", "empty"},
    {"plain ascii", std::nullopt, std::nullopt, "", ""},
    {"\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt, std::nullopt, "",
     "two-, three- and four-byte characters"},
    {"\xF4\x8F\xBF\xBF", std::nullopt, std::nullopt, "", "U+10FFFF, the last code point"},
    {"\xED\x9F\xBF\xEE\x80\x80", std::nullopt, std::nullopt, "",
     "U+D7FF and U+E000 either side of the surrogates"},
    {"\xEF\xBB\xBF", std::nullopt, std::nullopt, "", "a BOM is an ordinary character"},
    {std::string("a\0b", 3), std::nullopt, std::nullopt, "", "NUL is valid"},

    {"\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0", "stray continuation"},
    {"ab\xFF", 2, 1, "invalid utf-8 sequence of 1 bytes from index 2", ""},
    {"\xC0\xAF", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "overlong two-byte '/': C0 is never a lead"},
    {"\xC1\xBF", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0", "overlong lead C1"},
    {"\xE0\x80\xAF", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "overlong three-byte: E0 needs A0..BF"},
    {"\xF0\x80\x80\xAF", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "overlong four-byte: F0 needs 90..BF"},
    {"x\xED\xA0\x80", 1, 1, "invalid utf-8 sequence of 1 bytes from index 1",
     "high surrogate U+D800"},
    {"\xED\xBF\xBF", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "low surrogate U+DFFF"},
    {"\xF4\x90\x80\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "above U+10FFFF"},
    {"\xF5\x80\x80\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "F5 is never a lead"},
    {"\xC2" "a", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "two-byte lead followed by ASCII"},
    {"\xE2\x82" "a", 0, 2, "invalid utf-8 sequence of 2 bytes from index 0",
     "three-byte sequence broken at its third byte"},
    {"ok\xF0\x9F\x98" "a", 2, 3, "invalid utf-8 sequence of 3 bytes from index 2",
     "four-byte sequence broken at its fourth byte"},
    {"\xF0\x9F" "ab", 0, 2, "invalid utf-8 sequence of 2 bytes from index 0", ""},

    {"\xC2", 0, std::nullopt, "incomplete utf-8 byte sequence from index 0",
     "input ends after a lead"},
    {"abc\xE2\x82", 3, std::nullopt, "incomplete utf-8 byte sequence from index 3", ""},
    {"\xF0\x9F\x98", 0, std::nullopt, "incomplete utf-8 byte sequence from index 0",
     "four-byte sequence cut after three"},
    {"\xE0\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "a cut overlong is invalid, not incomplete"},
    {"\xED\xA0", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "a cut surrogate is invalid, not incomplete"},
};

TEST(Utf8, TableOfInputs) {
  for (const Utf8Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto r = validate_utf8(c.bytes);
    if (!c.valid_up_to) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    // ASSERT rather than EXPECT: the lines below read error(), which requires that there is one.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().valid_up_to, *c.valid_up_to);
    // Compares optionals, so an incomplete sequence never matches one with a length.
    EXPECT_EQ(r.error().error_len, c.error_len);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The word-at-a-time ASCII pass must hand over at the exact byte: a bad byte
// at every offset of long ASCII runs, before, inside and after a 16-byte block.
TEST(Utf8, ErrorPositionExactAcrossAsciiBlocks) {
  // Lengths up to 69 give as many as four full blocks and a five-byte tail. With len 40 and at 20,
  // the pass skips bytes 0 to 15, single steps cover 16 to 19, and the error is reported at 20.
  for (std::size_t len = 0; len < 70; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      std::string s(len, 'a');
      s[at] = '\x80';
      auto r = validate_utf8(s);
      ASSERT_FALSE(r.has_value()) << len << " " << at;
      ASSERT_EQ(r.error(), (Utf8Error{at, 1})) << len << " " << at;
    }
    std::string tail(len, 'a');
    // Two bytes of a three-byte character: the error must start right after the ASCII run and
    // carry no length.
    tail += "\xE2\x82";
    ASSERT_EQ(validate_utf8(tail).error(), (Utf8Error{len, std::nullopt}));
  }
}

TEST(Utf8, LongMixedTextValidates) {
  std::string s;
  // Each round adds 25 bytes: 16 of ASCII, then characters of two, three and four bytes. The pass
  // therefore stops and resumes in every round, and its loads start at shifting offsets.
  for (int i = 0; i < 1000; ++i) s += "0123456789abcdef\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_TRUE(validate_utf8(s).has_value());
  s += "\xF0";
  // The lone lead F0 is byte 25,000 of 25,001, so everything before it counts as valid.
  EXPECT_EQ(validate_utf8(s).error().valid_up_to, s.size() - 1);
}

}  // namespace utf8_test
}  // namespace tavrel::base
