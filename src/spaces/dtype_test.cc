// Element type names, codes and sizes.
#include "spaces/dtype.h"

#include <gtest/gtest.h>

namespace tavrel::spaces {
namespace dtype_test {

// Near misses in case and surrounding blanks must fail, since parse_dtype compares whole strings
// without trimming or folding.
TEST(ParseDtype, AcceptsExactTextNamesOnly) {
  struct Case { std::string_view text; DType want; };
  const Case cases[] = {
      {"float16", DType::Float16},
      {"bool", DType::Bool},
      {"uint64", DType::Uint64},
      {"int8", DType::Int8},
      {"Float16", DType::Invalid},      // case-sensitive
      {"unspecified", DType::Invalid},  // never parsed
      {"", DType::Invalid},
      {" int8", DType::Invalid},
      {"int8 ", DType::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dtype(c.text), c.want) << c.text;
}

TEST(ParseDtype, RoundTripsEveryTextName) {
  // Covers codes 1 to 12, the same range parse_dtype searches. Unspecified has a text name too but
  // would not come back from parsing, so it is left out.
  for (int code = 1; code <= 12; ++code) {
    const auto dtype = static_cast<DType>(code);
    EXPECT_EQ(parse_dtype(dtype_text_name(dtype)), dtype) << code;
  }
  // Pins Invalid directly after the last real code, where the table in dtype.cc has its row.
  EXPECT_EQ(static_cast<int>(DType::Invalid), 13);
}

TEST(ElementSize, MatchesTable) {
  EXPECT_EQ(element_size(DType::Unspecified), 0u);
  EXPECT_EQ(element_size(DType::Bool), 1u);
  EXPECT_EQ(element_size(DType::Uint32), 4u);
  EXPECT_EQ(element_size(DType::Float16), 2u);
  EXPECT_EQ(element_size(DType::Int64), 8u);
  EXPECT_EQ(element_size(DType::Invalid), 0u);
}

TEST(DtypeFromCode, OutOfEnumerationIsInvalid) {
  EXPECT_EQ(dtype_from_code(12), DType::Float64);
  // 12 and 13 sit on either side of the upper limit. 13 is Invalid's own number, yet it is turned
  // away by the range check like any larger code.
  EXPECT_EQ(dtype_from_code(13), DType::Invalid);
  EXPECT_EQ(dtype_from_code(-1), DType::Invalid);
}

}  // namespace dtype_test
}  // namespace tavrel::spaces
