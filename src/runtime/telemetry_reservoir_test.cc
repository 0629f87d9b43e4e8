// Algorithm R against an independent generator, and the summary's mean and
// percentiles, including values that only the total order sorts soundly.
#include "runtime/telemetry_reservoir.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace telemetry_reservoir_test {

std::vector<double> sequence(std::size_t n) {
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i) * 0.5 + 1.0;
  return values;
}

Reservoir filled(const std::vector<double>& values) {
  Reservoir reservoir;
  for (double v : values) reservoir_offer(reservoir, v);
  return reservoir;
}

TEST(ReservoirTest, BelowCapacityEveryValueIsKeptInArrivalOrder) {
  const auto values = sequence(kReservoirCapacity);
  const Reservoir reservoir = filled(values);
  EXPECT_EQ(reservoir.samples, values);
  EXPECT_EQ(reservoir.seen, kReservoirCapacity);
  // The generator only moves once the reservoir is full.
  EXPECT_EQ(reservoir.rng_state, kReservoirSeed);
}

TEST(ReservoirTest, ReplacementsFollowXorshiftStarAndTheOneBasedCount) {
  const auto values = sequence(20'000);
  const Reservoir reservoir = filled(values);

  // Written from the algorithm's definition, not from the code under test.
  std::vector<double> expected(values.begin(), values.begin() + kReservoirCapacity);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::size_t replaced = 0;
  for (std::size_t i = kReservoirCapacity; i < values.size(); ++i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t j = (state * 0x2545F4914F6CDD1DULL) % static_cast<std::uint64_t>(i + 1);
    if (j < kReservoirCapacity) {
      expected[j] = values[i];
      ++replaced;
    }
  }
  ASSERT_GT(replaced, 0u);
  ASSERT_LT(replaced, values.size() - kReservoirCapacity);  // some values were dropped
  EXPECT_EQ(reservoir.samples, expected);
  EXPECT_EQ(reservoir.seen, 20'000u);
  EXPECT_EQ(reservoir.rng_state, state);

  // The same values in the same order keep the same samples.
  EXPECT_EQ(filled(values).samples, reservoir.samples);
}

TEST(ReservoirTest, ClearingTheWindowKeepsTheGenerator) {
  Reservoir reservoir = filled(sequence(kReservoirCapacity + 10));
  const std::uint64_t state = reservoir.rng_state;
  reservoir_clear_window(reservoir);
  EXPECT_TRUE(reservoir.samples.empty());
  EXPECT_EQ(reservoir.seen, 0u);
  EXPECT_EQ(reservoir.rng_state, state);
}

struct PercentileCase {
  const char* name;
  std::vector<double> samples;
  SampleSummary expected;
};

TEST(SummarizeSamplesTest, PercentilesTakeTheCeilingIndex) {
  const std::vector<PercentileCase> cases = {
      {"one sample is every statistic", {4.0}, {4.0, 4.0, 4.0, 4.0}},
      // ceil(0.5 * 1) = 1: every percentile is the larger one.
      {"two samples", {3.0, 1.0}, {2.0, 3.0, 3.0, 3.0}},
      {"three samples: the middle, then the largest", {9.0, 1.0, 5.0}, {5.0, 5.0, 9.0, 9.0}},
      // 101 values 0..100: indices 50, 95, 99.
      {"indices of a hundred and one", {}, {50.0, 50.0, 95.0, 99.0}},
  };
  for (auto c : cases) {
    if (c.samples.empty()) {
      for (int i = 100; i >= 0; --i) c.samples.push_back(i);
    }
    auto summary = summarize_samples(c.samples);
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(*summary, c.expected) << c.name;
  }
  EXPECT_FALSE(summarize_samples({}).has_value());
}

TEST(SummarizeSamplesTest, SortsByTotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double negative_nan = -nan;
  // Sorted: -NaN, -inf, -1, -0, +0, 2, +inf, +NaN (eight values: indices 4, 7, 7).
  const std::vector<double> samples = {2.0, nan, 0.0, -inf, -0.0, inf, negative_nan, -1.0};
  auto summary = summarize_samples(samples);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(summary->p50), std::bit_cast<std::uint64_t>(0.0));
  EXPECT_TRUE(std::isnan(summary->p95) && !std::signbit(summary->p95));
  EXPECT_TRUE(std::isnan(summary->p99) && !std::signbit(summary->p99));

  // -0.0 sorts before +0.0: of {+0, -0, -0} the median is -0.
  auto zeros = summarize_samples(std::vector<double>{0.0, -0.0, -0.0});
  ASSERT_TRUE(zeros.has_value());
  EXPECT_TRUE(std::signbit(zeros->p50));
  EXPECT_FALSE(std::signbit(zeros->p95));

  // -inf, 1, +inf: the infinities sort at the ends.
  auto infinities = summarize_samples(std::vector<double>{inf, -inf, 1.0});
  ASSERT_TRUE(infinities.has_value());
  EXPECT_EQ(infinities->p50, 1.0);
  EXPECT_EQ(infinities->p99, inf);
}

TEST(SummarizeSamplesTest, PercentilesMatchAFullSortUnderTotalOrder) {
  // Few distinct values (ties at the ranks read), both zeros and both NaNs;
  // the oracle is the standard library's total order of doubles.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> pool = {3.0, -1.0, 0.0, -0.0, 2.5, nan, -nan, 1e300, -1e-300};
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  for (std::size_t n : {1u, 2u, 3u, 20u, 100u, 101u, 1000u, 8192u}) {
    std::vector<double> samples;
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      samples.push_back(pool[(state >> 33) % pool.size()]);
    }
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    auto rank = [&](double q) { return sorted[static_cast<std::size_t>(std::ceil(q * static_cast<double>(n - 1)))]; };
    auto summary = summarize_samples(samples);
    ASSERT_TRUE(summary.has_value()) << n;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(summary->p50), std::bit_cast<std::uint64_t>(rank(0.5))) << n;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(summary->p95), std::bit_cast<std::uint64_t>(rank(0.95))) << n;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(summary->p99), std::bit_cast<std::uint64_t>(rank(0.99))) << n;
  }
}

TEST(SummarizeSamplesTest, TheSumStartsFromNegativeZero) {
  // From +0.0 the sum of negative zeros would be +0.0.
  auto summary = summarize_samples(std::vector<double>{-0.0, -0.0});
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(std::signbit(summary->mean));
  // The sum runs in stored order: 1e16 + 1 + 1 loses both ones, the mean too.
  auto ordered = summarize_samples(std::vector<double>{1e16, 1.0, 1.0});
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->mean, 1e16 / 3.0);
}

}  // namespace telemetry_reservoir_test
}  // namespace tavrel::runtime
