// Reset seeds: the derivation's fixed values and the choice between
// explicit, derived and no seeds.
#include "runtime/lane_seeds.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"

namespace tavrel::runtime {
namespace lane_seeds_test {

// Pins derive_lane_seed to literal results, then checks how reset_seeds chooses its source. The
// literals guard reproducibility: a change to the hash, the separators or the field order would
// alter the seeds of existing runs. The fixture gives each test its own two-lane spec, to which
// the test adds the seed source it needs.
TEST(DeriveLaneSeed, MatchesTheFixedValues) {
  struct Case {
    std::uint64_t base, counter, lane, seed;
  };
  for (const Case& c : {Case{0, 0, 0, 1219108782073788715ULL}, Case{0, 0, 1, 8210165411960975114ULL},
                        Case{7, 1, 0, 2460651975774020851ULL}}) {
    EXPECT_EQ(derive_lane_seed(c.base, "abc", c.counter, c.lane), c.seed) << c.base << "/" << c.counter << "/" << c.lane;
  }
}

TEST(DeriveLaneSeed, StaysBelowTwoToThe63AndSeparatesTheSessionFromTheCounter) {
  for (std::uint64_t lane = 0; lane < 64; ++lane) {
    // The mask leaves at most 2^63 - 1, so the bound is strict.
    EXPECT_LT(derive_lane_seed(~0ULL, "session", ~0ULL, lane), 1ULL << 63);
  }
  // Without the separators the session's last byte and the counter's first
  // would meet.
  EXPECT_NE(derive_lane_seed(0, "ab", 0, 0), derive_lane_seed(0, "a", 0, 0));
}

class ResetSeedsTest : public ::testing::Test {
 protected:
  RuntimeSessionSpec spec_ = [] {
    RuntimeSessionSpec spec;
    spec.session_id = "abc";
    spec.env_id = "E";
    spec.num_envs = 2;
    return spec;
  }();
};

TEST_F(ResetSeedsTest, ExplicitSeedsComeInBatchesAndWinOverTheBaseSeed) {
  spec_.episode_seeds = {5, 6, 7, 8};
  spec_.base_seed = 1;
  RouteState route(spec_);
  const std::vector<std::uint64_t> lanes{0, 1};
  EXPECT_EQ(reset_seeds(spec_, route, 0, lanes), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(reset_seeds(spec_, route, 1, lanes), (std::vector<std::uint64_t>{7, 8}));
  base::log::LogCapture capture;
  // Two batches of two have used up all four seeds. The result is empty although base_seed is set,
  // so there is no fallback to derived seeds.
  EXPECT_TRUE(reset_seeds(spec_, route, 2, lanes).empty());
}

TEST_F(ResetSeedsTest, DerivedSeedsUseTheCounterAndEachLanesOwnIndex) {
  spec_.base_seed = 7;
  RouteState route(spec_);
  // Lanes with a gap tell the lane index from the position in the list: hashing positions 0 and 1
  // would give other seeds.
  const std::vector<std::uint64_t> lanes{1, 3};
  EXPECT_EQ(reset_seeds(spec_, route, 4, lanes),
            (std::vector<std::uint64_t>{derive_lane_seed(7, "abc", 4, 1), derive_lane_seed(7, "abc", 4, 3)}));
}

TEST_F(ResetSeedsTest, NoSeedSourceSendsNoSeeds) {
  RouteState route(spec_);
  const std::vector<std::uint64_t> lanes{0, 1};
  EXPECT_TRUE(reset_seeds(spec_, route, 0, lanes).empty());
}

}  // namespace lane_seeds_test
}  // namespace tavrel::runtime
