/*
 * Checks the quoting functions against literal expected texts, and the printable test against
 * values at the edges of its ranges. The main table sends each input through debug_quote and also
 * validates the result as UTF-8, so inputs with broken bytes test both the escape and the promise
 * about the output. Smaller tests cover what the table cannot: appending to text already present,
 * joining a list, and code points that no valid UTF-8 input can carry.
 */
#include "base/debug_quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace tavrel::base {
namespace debug_quote_test {

// The input is a std::string so that it can hold a NUL byte; `why` only labels a failure.
struct QuoteCase {
  std::string text;
  const char* quoted;
  const char* why;
};

// The NUL entry passes its length, since a plain literal would end at the NUL. In the invalid-byte
// entry the literal is split after \xFF because a following b would be read as another hex digit
// of the escape.
const QuoteCase kCases[] = {
    {"", R"("")", ""},
    {"obs.cam", R"("obs.cam")", ""},
    {"say \"hi\"", R"("say \"hi\"")", ""},
    {"a\\b", R"("a\\b")", ""},
    {"it's", R"("it's")", "single quote is not escaped"},
    {"a\tb\nc\rd", R"("a\tb\nc\rd")", ""},
    {std::string("a\0b", 3), R"("a\0b")", "NUL"},
    {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")", "C0 controls, lower-case hex, no leading zeros"},
    {"\x7f", R"("\u{7f}")", "DEL"},
    {"\xC2\x85\xC2\x9F", R"("\u{85}\u{9f}")", "C1 controls"},
    {"\xC2\xA0", R"("\u{a0}")", "no-break space"},
    {"a b", R"("a b")", "the ASCII space is printable"},
    {"\xE2\x80\x8B\xE2\x80\x8F", R"("\u{200b}\u{200f}")", "zero-width space, RLM"},
    {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")", "line and paragraph separators"},
    {"\xEF\xBB\xBF", R"("\u{feff}")", "BOM"},
    {"\xC2\xAD", R"("\u{ad}")", "soft hyphen"},
    {"\xE2\x80\xAE", R"("\u{202e}")", "right-to-left override"},
    {"\xEE\x80\x80", R"("\u{e000}")", "private use"},
    {"\xEF\xBF\xBF", R"("\u{ffff}")", "noncharacter"},
    {"\xF3\xA0\x80\x81", R"("\u{e0001}")", "language tag"},
    {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\"",
     "letters, currency, emoji and CJK pass unchanged"},
    {"e\xCC\x81", "\"e\xCC\x81\"", "combining marks pass unchanged"},
    {"\xE2\x80\xA6", "\"\xE2\x80\xA6\"", "ellipsis"},
    {"a\xFF" "b", R"("a\x{ff}b")", "invalid byte"},
    {"\xE2\x82", R"("\x{e2}\x{82}")", "truncated sequence: every byte shown"},
    {"\xED\xA0\x80", R"("\x{ed}\x{a0}\x{80}")", "encoded surrogate"},
    {"\xC0\xAF\"", R"("\x{c0}\x{af}\"")", "overlong, then an escape after it"},
};

TEST(DebugQuote, Table) {
  for (const QuoteCase& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string q = debug_quote(c.text);
    EXPECT_EQ(q, c.quoted);
    EXPECT_TRUE(validate_utf8(q).has_value()) << "output is always valid UTF-8";
  }
}

TEST(DebugQuote, AppendAddsToExistingText) {
  std::string out = "role ";
  append_debug_quoted(out, "a\"b");
  EXPECT_EQ(out, R"(role "a\"b")");
}

TEST(DebugQuote, ListQuotesEachEntry) {
  // An empty list has no entry and so no separator, while an empty string inside a list still
  // shows as a pair of quotes.
  EXPECT_EQ(debug_quote_list({}), "[]");
  const std::vector<std::string> entries = {"a", "b\"c", ""};
  EXPECT_EQ(debug_quote_list(entries), R"(["a", "b\"c", ""])");
}

TEST(DebugQuote, PrintableSetBoundaries) {
  struct Row {
    char32_t c;
    bool printable;
  };
  // Most rows sit on either side of a range's edge, such as 0x200A and 0x2010, or 0xF8FF and
  // 0xF900. 0x2065 is the one-value gap between two ranges, and 0x110000 lies just past the last
  // code point.
  const Row kRows[] = {
      {U' ', true},     {U'~', true},      {0x7E, true},      {0x7F, false},   {0x9F, false},
      {0xA0, false},    {0xA1, true},      {0x2000, false},   {0x200A, false}, {0x2010, true},
      {0x2027, true},   {0x2030, true},    {0x2065, true},    {0x3000, false}, {0x3001, true},
      {0xDFFF, false},  {0xE000, false},   {0xF8FF, false},   {0xF900, true},  {0xFDCF, true},
      {0xFDD0, false},  {0xFDEF, false},   {0xFDF0, true},    {0xFFFD, true},  {0x1FFFE, false},
      {0x1F600, true},  {0x10FFFD, false}, {0x110000, false},
  };
  for (const Row& r : kRows) {
    // The cast is needed to print the value as a number: C++20 deletes the narrow stream's output
    // of char32_t.
    EXPECT_EQ(is_debug_printable(r.c), r.printable) << std::hex << static_cast<unsigned>(r.c);
  }
}

}  // namespace debug_quote_test
}  // namespace tavrel::base
