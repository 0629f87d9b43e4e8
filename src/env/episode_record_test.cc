// EpisodeRecord <-> EpisodeMetadata: bounded lane index and duration, kept
// presence of seed and final info.
#include "env/episode_record.h"

#include <limits>

#include <gtest/gtest.h>

namespace tavrel::env {
namespace episode_record_test {

using wire::env_pb::EpisodeMetadata;

// The episode conversions are checked in both directions: the bounded lane index, the seed and
// info whose presence must survive, and the derived duration. One filled-in metadata value serves
// as the shared input, and comparing whole structs shows that a round trip loses nothing. These
// two constants are the ends of the timestamp range; their difference, 2^64 - 1, does not fit a
// signed 64-bit integer.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(EpisodeDuration, Table) {
  struct Row {
    std::int64_t start, end;
    std::uint64_t want;
    const char* why;
  };
  // The start of 1'000 in the first rows shows that the difference is divided, not each timestamp.
  // For 1'000 to 3'000'999, dividing each one first would give 3 - 0 = 3 instead of 2.
  const Row rows[] = {
      {1'000, 1'000 + 2'999'999, 2, "between 2 and 3 ms"},
      {1'000, 1'000 + 999'999, 0, "under 1 ms"},
      {5'000'000, 1'000'000, 0, "end before start"},
      {7, 7, 0, "equal"},
      {-3'000'000, 0, 3, "across the epoch"},
      {kMin, kMax, std::numeric_limits<std::uint64_t>::max() / 1'000'000, "difference beyond int64"},
      {kMax, kMin, 0, "extreme end before start"},
      {0, kMax, static_cast<std::uint64_t>(kMax) / 1'000'000, "largest signed difference"},
  };
  for (const Row& row : rows) {
    // All rows share one expectation, so the trace is what names the failing row.
    SCOPED_TRACE(row.why);
    EXPECT_EQ(episode_duration_ms(row.start, row.end), row.want);
  }
}

// The timestamps lie 2'500'000 ns apart, so the derived duration is 2 ms with the half millisecond
// dropped.
EpisodeMetadata full_metadata() {
  EpisodeMetadata m;
  m.episode_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  m.seed = 42;
  m.env_index = 3;
  m.step_count = 17;
  m.cumulative_reward = -2.5;
  m.terminated = true;
  m.truncated = false;
  m.start_timestamp_ns = 1'700'000'000'000'000'000;
  m.end_timestamp_ns = 1'700'000'000'002'500'000;
  wire::spaces_pb::MetaMap info;
  // The entries go in as b, then a, while the expected map lists a first, so the comparison does
  // not rest on insertion order.
  info.entries["b"].kind = std::int64_t{2};
  info.entries["a"].kind = std::string("x");
  m.final_info = info;
  return m;
}

TEST(EpisodeRecordFromWire, TakesFieldsAndDerivesTheDuration) {
  const EpisodeRecord record = episode_record_from_wire(full_metadata());
  EXPECT_EQ(record.episode_id, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(record.seed, std::optional<std::uint64_t>{42});
  EXPECT_EQ(record.env_index, 3);
  EXPECT_EQ(record.step_count, 17u);
  EXPECT_EQ(record.cumulative_reward, -2.5);
  EXPECT_TRUE(record.terminated);
  EXPECT_FALSE(record.truncated);
  EXPECT_EQ(record.duration_ms, 2u);
  const wire::InfoMap want_info{{"a", wire::InfoValue(std::string("x"))},
                                {"b", wire::InfoValue(std::int64_t{2})}};
  EXPECT_EQ(record.final_info, want_info);
}

TEST(EpisodeRecordConversion, LaneIndexIsBoundedBothWays) {
  struct Row {
    std::uint32_t wire;
    std::int32_t record;
  };
  // 2147483648 is the first wire value that has to be clamped, and 2147483647 the last that passes
  // unchanged.
  for (const Row row : {Row{4294967295u, 2147483647}, Row{2147483648u, 2147483647},
                        Row{2147483647u, 2147483647}, Row{0, 0}}) {
    EpisodeMetadata m;
    m.env_index = row.wire;
    EXPECT_EQ(episode_record_from_wire(m).env_index, row.record) << row.wire;
  }
  for (const auto& [record, wire] : {std::pair{-1, 0u}, std::pair{std::numeric_limits<std::int32_t>::min(), 0u},
                                    std::pair{5, 5u}}) {
    EpisodeRecord r;
    r.env_index = record;
    EXPECT_EQ(episode_record_to_wire(r).env_index, wire) << record;
  }
}

TEST(EpisodeRecordConversion, SeedPresenceSurvivesBothWays) {
  // Seed 0 separates "present" from "non-zero". The largest seed has its top bit set, so it
  // travels as -1 and must still come back unchanged.
  for (const std::optional<std::uint64_t> seed :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
        std::optional<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}}) {
    EpisodeRecord r;
    r.seed = seed;
    const EpisodeMetadata sent = episode_record_to_wire(r);
    EXPECT_EQ(sent.seed.has_value(), seed.has_value());
    EXPECT_EQ(episode_record_from_wire(sent).seed, seed);
  }
}

TEST(EpisodeRecordConversion, AbsentAndEmptyFinalInfoStayApart) {
  EpisodeRecord absent;
  EpisodeRecord empty;
  empty.final_info = wire::InfoMap{};

  EXPECT_FALSE(episode_record_to_wire(absent).final_info.has_value());
  // The assertion ends the test when the map is missing, because the next line dereferences the
  // optional.
  ASSERT_TRUE(episode_record_to_wire(empty).final_info.has_value());
  EXPECT_TRUE(episode_record_to_wire(empty).final_info->entries.empty());

  EpisodeMetadata none;
  EpisodeMetadata present;
  present.final_info = wire::spaces_pb::MetaMap{};
  EXPECT_FALSE(episode_record_from_wire(none).final_info.has_value());
  EXPECT_EQ(episode_record_from_wire(present).final_info, wire::InfoMap{});
}

TEST(EpisodeRecordConversion, RoundTripKeepsEveryFieldAndRecomputesTheDuration) {
  EpisodeRecord original = episode_record_from_wire(full_metadata());
  const EpisodeMetadata sent = episode_record_to_wire(original);
  // The comparison value is built afresh, so the equality covers every wire field after a trip
  // through the record.
  EXPECT_EQ(sent, full_metadata());

  original.duration_ms = 999;  // not sent: the receiver derives it again
  EXPECT_EQ(episode_record_from_wire(episode_record_to_wire(original)).duration_ms, 2u);
}

TEST(EpisodeRecordConversion, ExtremeTimestampsDoNotTrap) {
  EpisodeMetadata m;
  m.start_timestamp_ns = kMin;
  m.end_timestamp_ns = kMax;
  const EpisodeRecord far = episode_record_from_wire(m);
  // The expected value is 18446744073709 ms, which is 2^64 - 1 nanoseconds without the remainder.
  EXPECT_EQ(far.duration_ms, std::numeric_limits<std::uint64_t>::max() / 1'000'000);
  EXPECT_EQ(episode_record_to_wire(far).start_timestamp_ns, kMin);
  EXPECT_EQ(episode_record_to_wire(far).end_timestamp_ns, kMax);
}

TEST(EpisodeRecordConversion, ListsKeepOrderAndLength) {
  EpisodeRecord a;
  a.episode_id = "a";
  EpisodeRecord b;
  b.episode_id = "b";
  const auto sent = episode_records_to_wire({a, b});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].episode_id, "b");
  // The list is passed as an lvalue, so the conversion works on a copy and moves nothing out of
  // it.
  const auto back = episode_records_from_wire(sent);
  ASSERT_EQ(back.size(), 2u);
  // Whole-record equality holds although the duration is derived: both default timestamps are 0,
  // which gives the default duration of 0.
  EXPECT_EQ(back[0], a);
  EXPECT_EQ(back[1], b);
}

}  // namespace episode_record_test
}  // namespace tavrel::env
