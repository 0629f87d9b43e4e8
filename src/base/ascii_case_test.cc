// ASCII case folding: letters fold both ways, nothing else does.
#include "base/ascii_case.h"

#include <string>

#include <gtest/gtest.h>

namespace tavrel::base {
namespace ascii_case_test {

TEST(AsciiCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"true", "true", true},
      {"TRUE", "true", true},
      {"tRuE", "TrUe", true},
      {"", "", true},
      {"true", "tru", false},
      {"true ", "true", false},
      {"@", "`", false},                    // neighbours of A and a
      {"[", "{", false},                    // neighbours of Z and z
      {"\xc3\x89", "\xc3\xa9", false},      // É and é: not ASCII
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.a + " / " + row.b);
    EXPECT_EQ(equals_ignoring_ascii_case(row.a, row.b), row.equal);
    EXPECT_EQ(equals_ignoring_ascii_case(row.b, row.a), row.equal);
  }
}

}  // namespace ascii_case_test
}  // namespace tavrel::base
