#include "spaces/uniform_double.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "spaces/random_words_script.h"

namespace tavrel::spaces {
namespace uniform_double_test {

TEST(UnitDouble, TakesTheDocumentedBits) {
  struct Case {
    const char* why;
    std::uint64_t draw;
    double want52, want53;
  };
  const Case cases[] = {
      {"zero", 0, 0.0, 0.0},
      {"all ones stays below 1", ~std::uint64_t{0}, 1.0 - 0x1p-52, 1.0 - 0x1p-53},
      {"top bit alone is one half", std::uint64_t{1} << 63, 0.5, 0.5},
      // Bit 11 is the last one the 53-bit form keeps and the first one the
      // 52-bit form drops: swapping the two forms shows here.
      {"bit 11", std::uint64_t{1} << 11, 0.0, 0x1p-53},
      {"bit 12", std::uint64_t{1} << 12, 0x1p-52, 0x1p-52},
      {"low eleven bits are dropped by both", 0x7FF, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedWords a = ScriptedWords::of_u64({c.draw});
    EXPECT_EQ(unit_double_52(a), c.want52);
    EXPECT_EQ(a.consumed(), 2u);
    ScriptedWords b = ScriptedWords::of_u64({c.draw});
    EXPECT_EQ(unit_double_53(b), c.want53);
    EXPECT_EQ(b.consumed(), 2u);
  }
}

TEST(UniformDouble, ScalesTheFiftyTwoBitUnit) {
  ScriptedWords half = ScriptedWords::of_u64({std::uint64_t{1} << 63});
  EXPECT_EQ(uniform_double(half, -1.0, 3.0), 1.0);
  ScriptedWords zero = ScriptedWords::of_u64({0});
  EXPECT_EQ(uniform_double(zero, 2.5, 2.5), 2.5);
  // The 52-bit unit: bit 11 alone contributes nothing.
  ScriptedWords bit11 = ScriptedWords::of_u64({std::uint64_t{1} << 11});
  EXPECT_EQ(uniform_double(bit11, 0.0, 1.0), 0.0);
}

}  // namespace uniform_double_test
}  // namespace tavrel::spaces
