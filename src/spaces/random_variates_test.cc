/*
 * Checks the non-uniform draws in two ways. Scripted words force chosen uniform values, so results
 * can be compared with closed forms and the words consumed can be counted; a seeded generator then
 * checks the moments over many draws.
 */
#include "spaces/random_variates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "spaces/chacha_rng.h"
#include "spaces/random_words_script.h"

namespace tavrel::spaces {
namespace random_variates_test {

constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;  // unit_double_53 of 0.5
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};    // unit_double_53 of 1 - 2^-53
// unit_double_53 of 0.25, which puts the cosine's angle at pi/2.
constexpr std::uint64_t kQuarter = std::uint64_t{1} << 62;

// These pass through libm, so they are compared with a tolerance.
TEST(StandardNormal, DrawsRadiusThenAngle) {
  struct Case {
    const char* why;
    std::uint64_t u1, u2;
    double want;
  };
  // With u1 = 1/2 and u2 = 0 the result is sqrt(2 ln 2), about 1.177. With u1 clamped the radius
  // is about 37.64, and cos(pi) = -1 flips its sign.
  const Case cases[] = {
      {"u1 = 1/2, u2 = 0", kHalf, 0, std::sqrt(2.0 * std::log(2.0))},
      {"u1 = 0 is clamped to 2^-1022, u2 = 1/2", 0, kHalf, -std::sqrt(2.0 * 1022.0 * std::log(2.0))},
      {"u2 = 1/4 lands on the zero of the cosine", kHalf, kQuarter, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedWords words = ScriptedWords::of_u64({c.u1, c.u2});
    // The tolerance is absolute up to magnitude 1 and relative beyond, so the 37.64 case is
    // allowed about 3.8e-11.
    EXPECT_NEAR(standard_normal(words), c.want, 1e-12 * std::max(1.0, std::abs(c.want)));
    EXPECT_EQ(words.consumed(), 4u);
  }
}

TEST(ExponentialTails, StartAtTheBoundAndGrowAwayFromIt) {
  struct Case {
    const char* why;
    std::uint64_t draw;
    double above_from_2, below_from_minus_1;
  };
  // For the largest u, 1 - u is 2^-53, so the distance from the bound is 53 ln 2, about 36.74.
  const Case cases[] = {
      {"u = 0 gives the bound itself", 0, 2.0, -1.0},
      {"u = 1/2 is ln 2 away", kHalf, 2.0 + std::log(2.0), -1.0 - std::log(2.0)},
      {"largest u is 53 ln 2 away", kAllOnes, 2.0 + 53.0 * std::log(2.0),
       -1.0 - 53.0 * std::log(2.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedWords a = ScriptedWords::of_u64({c.draw});
    EXPECT_NEAR(exponential_above(a, 2.0), c.above_from_2, 1e-12);
    EXPECT_EQ(a.consumed(), 2u);
    // A fresh script, because `a` has already used up its two words.
    ScriptedWords b = ScriptedWords::of_u64({c.draw});
    EXPECT_NEAR(exponential_below(b, -1.0), c.below_from_minus_1, 1e-12);
    EXPECT_EQ(b.consumed(), 2u);
  }
}

TEST(RandomVariates, SeededMomentsAreThoseOfTheDistributions) {
  SampleRng rng = seed_generator(1);
  // With 40000 draws the standard error of either mean is about 1/200 = 0.005, so the 0.03
  // tolerance spans six of them.
  constexpr int kCount = 40000;
  double sum = 0, sum_sq = 0, exp_sum = 0;
  for (int i = 0; i < kCount; ++i) {
    const double x = standard_normal(rng);
    sum += x;
    sum_sq += x * x;
    const double e = exponential_above(rng, 0.0);
    ASSERT_GE(e, 0.0);
    exp_sum += e;
  }
  const double mean = sum / kCount;
  EXPECT_NEAR(mean, 0.0, 0.03);
  EXPECT_NEAR(std::sqrt(sum_sq / kCount - mean * mean), 1.0, 0.03);
  EXPECT_NEAR(exp_sum / kCount, 1.0, 0.03);
}

}  // namespace random_variates_test
}  // namespace tavrel::spaces
