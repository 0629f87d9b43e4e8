// Lossy decoding of program output and the whitespace scan of source fields.
#include "sandbox/lossy_utf8.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace lossy_utf8_test {

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},              // a truncated sequence at the end is one subpart
      {"\xE2\x82" "x", r + "x"},    // and inside the text too
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},          // an overlong lead is invalid alone, its tail too
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(decode_utf8_lossy(in), out) << in;
}

TEST(ContainsUnicodeWhitespace, SeesAsciiAndWideSpaces) {
  EXPECT_TRUE(contains_unicode_whitespace("a b"));
  EXPECT_TRUE(contains_unicode_whitespace("a\tb"));
  EXPECT_TRUE(contains_unicode_whitespace("a\xC2\xA0" "b"));      // U+00A0
  EXPECT_TRUE(contains_unicode_whitespace("a\xE3\x80\x80" "b"));  // U+3000
  EXPECT_FALSE(contains_unicode_whitespace("a\xE2\x80\x8B" "b")); // U+200B is not whitespace
  EXPECT_FALSE(contains_unicode_whitespace("abc"));
}

}  // namespace lossy_utf8_test
}  // namespace tavrel::sandbox
