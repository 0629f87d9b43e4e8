// Quoting for "sh -lc".
#include "sandbox/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tavrel::sandbox {
namespace shell_quote_test {

TEST(ShellQuote, Table) {
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("$HOME `x` \"y\" \\"), "'$HOME `x` \"y\" \\'");
  EXPECT_EQ(shell_quote_all({"a b", "'"}), (std::vector<std::string>{"'a b'", "''\"'\"''"}));
}

TEST(ShellQuote, SurvivesARealShell) {
  // The quoted text read back by sh is the original, byte for byte.
  for (const std::string text : {"it's", "", "a 'b' \"c\" $d `e` \\f\n*"}) {
    const std::string command = "printf '%s' " + shell_quote(text);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
    EXPECT_EQ(out, text);
  }
}

}  // namespace shell_quote_test
}  // namespace tavrel::sandbox
