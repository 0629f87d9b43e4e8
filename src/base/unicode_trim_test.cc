/*
 * Checks trimming through a table of byte strings, then that the result points into its input,
 * then the whitespace property itself. The table mixes well-formed spaces with truncated, overlong
 * and stray bytes, because trimming must remove whole whitespace sequences and leave everything
 * else untouched.
 */
#include "base/unicode_trim.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::base {
namespace unicode_trim_test {

struct TrimCase {
  std::string text;
  std::string trimmed;
  const char* why;
};

// In the overlong row, E0 82 A0 decodes to 0xA0, but a three-byte form must reach 0x800, so it is
// kept. In the row with NBSP after an invalid byte, C2 A0 goes first; the E2 left at the end is no
// whitespace sequence, so trimming stops.
const TrimCase kCases[] = {
    {"", "", ""},
    {"abc", "abc", ""},
    {"  abc\t\n", "abc", "ASCII"},
    {"\v\f\rabc\r", "abc", "vertical tab, form feed, carriage return"},
    {"   ", "", "all whitespace"},
    {"a b", "a b", "inner whitespace stays"},
    {"\xC2\xA0tavrel-wire-v1\xC2\x85", "tavrel-wire-v1", "NBSP and NEL"},
    {"\xE3\x80\x80x\xE2\x80\x80\xE2\x80\x8A", "x", "ideographic space, en quad, hair space"},
    {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x",
     "ogham, separators, narrow NBSP, math space"},
    {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "zero-width characters are kept"},
    {" \xC3\xA9 ", "\xC3\xA9", "non-ASCII letters at the edges are kept"},
    {" \xA0x\xA0 ", "\xA0x\xA0", "a lone continuation byte is not NBSP"},
    {"x\xE2\xC2\xA0", "x\xE2", "NBSP after an invalid byte is still removed"},
    {"\xC2", "\xC2", "a truncated lead byte is kept"},
    {" \xE2\x80", "\xE2\x80", "a truncated three-byte sequence is kept"},
    {"\xF0\x80\x80\xA0x", "\xF0\x80\x80\xA0x", "invalid bytes are never trimmed"},
    {"\xE0\x82\xA0x", "\xE0\x82\xA0x", "an overlong-encoded NBSP is not whitespace"},
};

TEST(UnicodeTrim, Table) {
  for (const TrimCase& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
  }
}

TEST(UnicodeTrim, ResultIsAViewIntoTheInput) {
  const std::string s = "\xE3\x80\x80 key ";
  const std::string_view t = trim_unicode_whitespace(s);
  // The ideographic space takes three bytes and the ASCII space one, so "key" starts at offset 4.
  EXPECT_EQ(t.data(), s.data() + 4);
  EXPECT_EQ(t.size(), 3u);
}

TEST(UnicodeTrim, WhitespaceProperty) {
  const char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                              0xA0,   0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                              0x202F, 0x205F, 0x3000};
  // The unary plus promotes the character to an integer, so a failure prints its hexadecimal code
  // point.
  for (char32_t c : kSpaces) EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << +c;
  // Many of these sit right beside a whitespace value, such as 0x1FFF and 0x200B around the range
  // 0x2000..0x200A, to catch bounds that are off by one.
  const char32_t kOthers[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,  0x180E,
                              0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001};
  for (char32_t c : kOthers) EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << +c;
}

}  // namespace unicode_trim_test
}  // namespace tavrel::base
