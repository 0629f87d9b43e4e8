/*
 * Pins the encoder's exact output for kept, escaped and multi-byte text, then the order and
 * separators of whole bodies.
 */
#include "cli/form_encoding.h"

#include <gtest/gtest.h>

namespace tavrel::cli {
namespace form_encoding_test {

TEST(FormEncoding, Table) {
  struct Case {
    // A std::string rather than a C string, so the case with a leading NUL keeps its full four
    // bytes.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"a b", "a+b"},
      {"&=+%/", "%26%3D%2B%25%2F"},
      {"*-._", "*-._"},
      {"AZaz09", "AZaz09"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\x00\x7F~!", 4), "%00%7F%7E%21"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

TEST(FormEncoding, PairsInGivenOrder) {
  EXPECT_EQ(encode_form({{"grant_type", "refresh_token"}, {"client_id", "c 1"}, {"a&b", "x=y"}}),
            "grant_type=refresh_token&client_id=c+1&a%26b=x%3Dy");
  EXPECT_EQ(encode_form({}), "");
  EXPECT_EQ(encode_form({{"k", ""}}), "k=");
}

}  // namespace form_encoding_test
}  // namespace tavrel::cli
