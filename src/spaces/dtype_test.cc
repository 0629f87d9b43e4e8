#include "spaces/dtype.h"

#include <gtest/gtest.h>

namespace tavrel::spaces {
namespace {

TEST(ParseDtype, AcceptsExactTextNamesOnly) {
  struct Case { std::string_view text; DType want; };
  const Case cases[] = {
      {"float16", DType::Float16},
      {"bool", DType::Bool},
      {"uint64", DType::Uint64},
      {"Float16", DType::Invalid},      // case-sensitive
      {"unspecified", DType::Invalid},  // never parsed
      {"", DType::Invalid},
      {" int8", DType::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dtype(c.text), c.want) << c.text;
}

TEST(ElementSize, MatchesTable) {
  EXPECT_EQ(element_size(DType::Unspecified), 0u);
  EXPECT_EQ(element_size(DType::Float16), 2u);
  EXPECT_EQ(element_size(DType::Int64), 8u);
  EXPECT_EQ(element_size(DType::Invalid), 0u);
}

}  // namespace
}  // namespace tavrel::spaces
