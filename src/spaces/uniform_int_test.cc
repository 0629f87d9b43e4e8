#include "spaces/uniform_int.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "spaces/chacha_rng.h"
#include "spaces/random_words_script.h"

namespace tavrel::spaces {
namespace uniform_int_test {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

struct IntCase {
  const char* why;
  std::int64_t lo, hi;
  std::vector<std::uint64_t> draws;  // the draw_u64 values offered, in order
  std::int64_t want;
  std::size_t words;  // 32-bit words consumed
};

ScriptedWords script_of(const std::vector<std::uint64_t>& draws) {
  ScriptedWords s;
  for (std::uint64_t d : draws) s.push_u64(d);
  return s;
}

// For range 3, x = 0x5555555555555555 makes 3x = 2^64 - 1: offset 0 and a low
// half above 2^64 - 3, so a second word decides; its 3y high half is 0 for
// y < ceil(2^64 / 3) = 0x5555555555555556 and 1 from there up.
const IntCase kIntCases[] = {
    {"full span reads one draw as signed", kMin, kMax, {0x8000000000000000ull}, kMin, 2},
    {"full span, all ones is -1", kMin, kMax, {kAllOnes}, -1, 2},
    {"range 1 never takes a second draw", 5, 5, {kAllOnes}, 5, 2},
    {"single draw: 3x = 2*2^64 + 1", 0, 2, {0xAAAAAAAAAAAAAAABull}, 2, 2},
    {"low half exactly 2^64 - range: no second draw", 0, 2, {kAllOnes}, 2, 2},
    {"second draw without carry", 0, 2, {0x5555555555555555ull, 0x5555555555555555ull}, 0, 4},
    {"second draw with carry", 0, 2, {0x5555555555555555ull, 0x5555555555555556ull}, 1, 4},
    {"negative low, zero draw gives lo", -5, 5, {0}, -5, 2},
    {"lo + offset near INT64_MAX", kMax - 1, kMax, {0x8000000000000000ull}, kMax, 2},
    {"range 2^64 - 1, second draw without carry", kMin, kMax - 1, {1, 1}, kMin, 4},
    {"range 2^64 - 1, second draw with carry", kMin, kMax - 1, {1, 2}, kMin + 1, 4},
    {"range 2^64 - 1, low half 0", kMin, kMax - 1, {0}, kMin, 2},
    {"range 2^63 wraps lo + offset", kMin, -1, {kAllOnes}, -1, 2},
};

TEST(UniformInt, ScriptedDrawsCoverEveryBranch) {
  for (const auto& c : kIntCases) {
    SCOPED_TRACE(c.why);
    ScriptedWords words = script_of(c.draws);
    EXPECT_EQ(uniform_int(words, c.lo, c.hi), c.want);
    EXPECT_EQ(words.consumed(), c.words);
    EXPECT_FALSE(words.overrun());
  }
}

TEST(UniformInt, ExclusiveFormMatchesInclusiveWithEndMinusOne) {
  for (const auto& c : kIntCases) {
    if (c.hi == kMax) continue;  // no exclusive end beyond INT64_MAX
    SCOPED_TRACE(c.why);
    ScriptedWords words = script_of(c.draws);
    EXPECT_EQ(uniform_int_exclusive(words, c.lo, c.hi + 1), c.want);
    EXPECT_EQ(words.consumed(), c.words);
  }
}

struct IndexCase {
  const char* why;
  std::uint64_t n;
  std::vector<std::uint32_t> words;
  std::uint64_t want;
  std::size_t consumed;
};

TEST(UniformIndex, WordWidthFollowsN) {
  const IndexCase cases[] = {
      {"n = 1 is always 0 after one word", 1, {0xFFFFFFFFu}, 0, 1},
      {"one word: 3x = 2*2^32 + 1", 3, {0xAAAAAAABu}, 2, 1},
      {"second word without carry", 3, {0x55555555u, 0x55555555u}, 0, 2},
      {"second word with carry", 3, {0x55555555u, 0x55555556u}, 1, 2},
      // (2^32-1)^2 = (2^32-2)*2^32 + 1: low half 1 equals 2^32 - n.
      {"largest 32-bit n", 0xFFFFFFFFu, {0xFFFFFFFFu}, 0xFFFFFFFEu, 1},
      // From 2^32 up one draw_u64 (two words): 2^63 * 2^32 has high half 2^31.
      {"2^32 takes the 64-bit path", std::uint64_t{1} << 32, {0, 0x80000000u}, 0x80000000u, 2},
      // n = 2^32 + 1, x = 2^32 - 1: x * n = 2^64 - 1, offset 0 and a low half
      // above 2^64 - n, so a second draw_u64 decides; y = 2^63 has a high
      // half of 2^31 that carries, y = 0 does not.
      {"64-bit path, second draw with carry", (std::uint64_t{1} << 32) + 1,
       {0xFFFFFFFFu, 0, 0, 0x80000000u}, 1, 4},
      {"64-bit path, second draw without carry", (std::uint64_t{1} << 32) + 1,
       {0xFFFFFFFFu, 0, 0, 0}, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedWords words(c.words);
    EXPECT_EQ(uniform_index(words, c.n), c.want);
    EXPECT_EQ(words.consumed(), c.consumed);
    EXPECT_FALSE(words.overrun());
  }
}

// A seeded generator: every value of a small range appears, none escapes,
// and the counts are roughly level. Catches a slipped shift or sign, not a
// subtle bias.
TEST(UniformInt, SeededDrawsStayInRangeAndSpreadEvenly) {
  SampleRng rng = seed_generator(0);
  std::array<int, 10> counts{};
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t v = uniform_int(rng, -3, 6);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 6);
    ++counts[static_cast<std::size_t>(v + 3)];
  }
  for (int c : counts) EXPECT_NEAR(c, 2000, 250);

  std::array<int, 67> index_counts{};
  for (int i = 0; i < 67000; ++i) {
    const std::uint64_t v = uniform_index(rng, 67);
    ASSERT_LT(v, 67u);
    ++index_counts[v];
  }
  for (int c : index_counts) EXPECT_NEAR(c, 1000, 160);
}

TEST(UniformInt, FirstSeededValuesArePinned) {
  // From the independent oracle in tests/test_chacha_oracle.py.
  SampleRng rng = seed_generator(0);
  const std::int64_t want[] = {7, 7, 0, 5, 2, 7, 2, 7, 7, 9};
  for (std::int64_t w : want) EXPECT_EQ(uniform_int(rng, 0, 9), w);
}

}  // namespace uniform_int_test
}  // namespace tavrel::spaces
