/*
 * Runs terminal_safe_text over a table of inputs and compares each result with the exact bytes
 * expected.
 */
#include "base/terminal_safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::base {
namespace terminal_safe_text_test {

TEST(TerminalSafeText, ControlCharactersBecomeReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    // A std::string built with an explicit length keeps the bytes after a NUL. The C1 row splits
    // its literal after \x9b because a hex escape would also swallow the digits 31.
    std::string in;
    std::string out;
    const char* why;
  } rows[] = {
      {"plain \xc2\xb5s \xe2\x82\xac", "plain \xc2\xb5s \xe2\x82\xac", "printable text, multi-byte included"},
      {"a\x1b]2;title\x07z", "a" + r + "]2;title" + r + "z", "an OSC that would set the window title"},
      {std::string("t\0\t\n\r\x7f", 6), "t" + r + r + r + r + r, "NUL, tab, line ends and DEL"},
      {std::string("x\xc2\x9b") + "31m\xc2\x80\xc2\x9f\xc2\xa0", "x" + r + "31m" + r + r + "\xc2\xa0",
       "C1 U+0080..U+009F only"},
      {"bad \xff!", "bad " + r + "!", "an invalid byte is replaced as well"},
  };
  for (const auto& row : rows) EXPECT_EQ(terminal_safe_text(row.in), row.out) << row.why;
}

}  // namespace terminal_safe_text_test
}  // namespace tavrel::base
