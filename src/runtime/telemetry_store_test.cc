// Which samples one reply records, the order and counts of the rows, and
// the window reports against the whole-run report.
#include "runtime/telemetry_store.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace telemetry_store_test {

using namespace std::chrono_literals;

// (op, metric) of every row, in row order.
std::vector<std::pair<std::string, std::string>> row_keys(const TelemetrySnapshot& snapshot) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& row : snapshot.rows) keys.emplace_back(row.op, row.metric);
  return keys;
}

// Matches on the metric alone, so when several operations or components share a metric the first
// in row order is returned. The pointer refers into the snapshot's own rows and is valid only
// while that snapshot lives unchanged, so callers keep the snapshot in a named variable. A metric
// without a row gives null.
const TelemetryRow* find_row(const TelemetrySnapshot& snapshot, std::string_view metric) {
  for (const auto& row : snapshot.rows) {
    if (row.metric == metric) return &row;
  }
  return nullptr;
}

// One reply's samples the way the route driver records them: appended,
// then pushed.
void record_round(TelemetryStore& store, std::string_view op, std::string_view component,
                  std::chrono::nanoseconds elapsed, const RoundTiming& timing, std::uint64_t request_bytes,
                  std::uint64_t response_bytes) {
  // The samples gather in a local vector before the store is touched, so the lock is taken only
  // for the push and the whole reply goes in under that one taking.
  std::vector<TelemetrySample> samples;
  append_round_telemetry(samples, op, component, elapsed, timing, request_bytes, response_bytes);
  push_telemetry(store, samples);
}

TEST(RecordRoundTelemetryTest, AnEmptyTimingRecordsOnlyTheElapsedTimeAndTheSizes) {
  TelemetryStore store;
  // 2500 us is 2'500'000 ns: no whole seconds, a fraction of 0.0025 s, times 1000 gives the 2.5 ms
  // expected below.
  record_round(store, kOpEnvStep, kComponentEnv, 2500us, RoundTiming{}, 0, 0);
  const auto snapshot = whole_run_snapshot(store);
  EXPECT_TRUE(snapshot.whole_run);
  // Byte-wise metric order; the zero-sized request and response still count.
  EXPECT_EQ(row_keys(snapshot),
            (std::vector<std::pair<std::string, std::string>>{
                {"env.step", "request.bytes"}, {"env.step", "response.bytes"}, {"env.step", "rpc.total"}}));
  const TelemetryRow* rpc = find_row(snapshot, "rpc.total");
  // A fatal check, since the lines after it dereference the pointer.
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->mean, 2.5);
  EXPECT_EQ(rpc->unit, TelemetryUnit::Ms);
  EXPECT_EQ(rpc->component, "env");
  EXPECT_EQ(find_row(snapshot, "request.bytes")->mean, 0.0);
}

// Two rules for zero meet here: most durations are skipped when zero, while optional fields are
// recorded whenever they are present, whatever their value.
TEST(RecordRoundTelemetryTest, EveryPresentFieldBecomesItsPhase) {
  TelemetryStore store;
  RoundTiming timing;
  timing.endpoint_total_ns = 4'000'000;
  timing.decode_ns = 0;  // zero: no sample
  timing.user_ns = 3'000'000;
  timing.encode_ns = 500'000;
  // The smallest non-zero duration still makes a sample; 1 ns comes out as 1e-6 ms.
  timing.queue_ns = 1;
  timing.adapter_ns = 250'000;
  timing.lane_skew_ns = 0;  // present, even though zero
  timing.in_flight = 2;
  // Present with the value zero, so it yields a held.episodes row with mean 0, unlike the zero
  // decode time above.
  timing.held_episodes = 0;
  timing.held_state_bytes = 4096;
  timing.group_size = 3;
  record_round(store, kOpModelPredict, kComponentModel, 5ms, timing, 100, 200);
  const auto snapshot = whole_run_snapshot(store);

  struct Expected {
    std::string metric;
    double value;
    TelemetryUnit unit;
  };
  // Listed in the byte-wise metric order of the rows, not in the order the samples are appended,
  // so that index i pairs the two. There are thirteen entries: the fourteen possible phases less
  // endpoint.decode.
  const std::vector<Expected> expected = {
      {"endpoint.encode", 0.5, TelemetryUnit::Ms},    {"endpoint.queue", 1e-6, TelemetryUnit::Ms},
      {"endpoint.total", 4.0, TelemetryUnit::Ms},     {"endpoint.user", 3.0, TelemetryUnit::Ms},
      {"group.size", 3.0, TelemetryUnit::Count},      {"held.bytes", 4096.0, TelemetryUnit::Bytes},
      {"held.episodes", 0.0, TelemetryUnit::Count},   {"lane.skew", 0.0, TelemetryUnit::Ms},
      {"predict.adapter", 0.25, TelemetryUnit::Ms},   {"predict.in_flight", 2.0, TelemetryUnit::Count},
      {"request.bytes", 100.0, TelemetryUnit::Bytes}, {"response.bytes", 200.0, TelemetryUnit::Bytes},
      {"rpc.total", 5.0, TelemetryUnit::Ms},
  };
  // Must be fatal: the loop indexes the snapshot's rows by the positions of the expected list.
  ASSERT_EQ(snapshot.rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& row = snapshot.rows[i];
    EXPECT_EQ(row.metric, expected[i].metric) << i;
    EXPECT_DOUBLE_EQ(row.mean, expected[i].value) << row.metric;
    EXPECT_EQ(row.unit, expected[i].unit) << row.metric;
    EXPECT_EQ(row.count, 1u) << row.metric;
    EXPECT_EQ(row.op, "model.predict");
  }
  // A zero decode time leaves no row at all, rather than a row whose mean is 0.
  EXPECT_EQ(find_row(snapshot, "endpoint.decode"), nullptr);
}

TEST(RecordRoundTelemetryTest, NanosecondsToMillisecondsKeepWholeSeconds) {
  EXPECT_EQ(nanos_to_ms(0), 0.0);
  // One whole second plus 500'000'000 ns makes 1.5 s, times 1000 is 1500 ms.
  EXPECT_EQ(nanos_to_ms(1'500'000'000), 1500.0);
  // 2^64 - 1 ns: 18446744073 s and 709551615 ns.
  EXPECT_DOUBLE_EQ(nanos_to_ms(std::numeric_limits<std::uint64_t>::max()), (18446744073.0 + 0.709551615) * 1000.0);
}

TEST(TelemetryRowsTest, RowsAreOrderedByOperationThenComponentThenMetric) {
  TelemetryStore store;
  // Pushed in an order the rows must not keep.
  store.locked([](TelemetryMap& map) {
    // These go straight into the map through reservoir_push, one sample each, whereas record_round
    // adds three samples for an empty timing.
    reservoir_push(map, {kOpRunnerRound, kComponentRunner, 1.0, kPhaseRpcTotal});
    reservoir_push(map, {kOpRunnerTransformAction, kComponentRunner, 1.0, kPhaseRpcTotal});
  });
  record_round(store, kOpModelPredict, kComponentModel, 1ms, RoundTiming{}, 1, 1);
  record_round(store, kOpEnvStep, kComponentEnv, 1ms, RoundTiming{}, 1, 1);
  record_round(store, kOpEnvReset, kComponentEnv, 1ms, RoundTiming{}, 1, 1);
  // Same operation, two components: "env" < "model".
  store.locked([](TelemetryMap& map) { reservoir_push(map, {kOpEnvStep, kComponentModel, 1.0, kPhaseRpcTotal}); });

  const auto snapshot = whole_run_snapshot(store);
  std::vector<std::string> order;
  for (const auto& row : snapshot.rows) order.push_back(row.op + "/" + row.component + "/" + row.metric);
  // The operation decides first, so "env.reset" precedes "env.step" ('r' < 's'). Within env.step
  // the component decides, which puts all "env" rows before the "model" one. That last has a
  // single rpc.total row because only one sample was pushed for it directly.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "env.reset/env/request.bytes",
                       "env.reset/env/response.bytes",
                       "env.reset/env/rpc.total",
                       "env.step/env/request.bytes",
                       "env.step/env/response.bytes",
                       "env.step/env/rpc.total",
                       "env.step/model/rpc.total",
                       "model.predict/model/request.bytes",
                       "model.predict/model/response.bytes",
                       "model.predict/model/rpc.total",
                       "runner.round/runner/rpc.total",
                       "runner.transform_action/runner/rpc.total",
                   }));
}

TEST(TelemetryRowsTest, CountIsEveryValueOfferedWhileTheStatisticsCoverTheRetained) {
  TelemetryStore store;
  store.locked([](TelemetryMap& map) {
    // One key throughout, so the map holds a single entry and begin() below is that entry. Every
    // value is 1.0, so the mean is 1.0 whichever samples the reservoir retains.
    for (int i = 0; i < 10'000; ++i) reservoir_push(map, {kOpRunnerRound, kComponentRunner, 1.0, kPhaseRpcTotal});
    const auto& entry = map.begin()->second;
    EXPECT_EQ(entry.run.samples.size(), kReservoirCapacity);
  });
  const auto snapshot = whole_run_snapshot(store);
  ASSERT_EQ(snapshot.rows.size(), 1u);
  EXPECT_EQ(snapshot.rows[0].count, 10'000u);
  EXPECT_EQ(snapshot.rows[0].mean, 1.0);
}

TEST(TelemetryRecorderTest, EqualTextsStoredApartShareOneEntryAndAChangedMapIsFoundAfresh) {
  TelemetryStore store;
  // The same op text at another address: one row, not two.
  static constexpr char kCopiedOp[] = "env.step";
  const TelemetrySample at_constant{kOpEnvStep, kComponentEnv, 1.0, kPhaseRpcTotal};
  const TelemetrySample at_copy{std::string_view(kCopiedOp), kComponentEnv, 3.0, kPhaseRpcTotal};
  // Without two distinct addresses the test would show nothing about equal texts stored apart, so
  // it stops here if they coincide.
  ASSERT_NE(at_constant.op.data(), at_copy.op.data());
  store.recording([&](TelemetryRecorder& recorder) {
    // The copy is pushed between two pushes of the constant, so the entry must be found again
    // after a change of address. The three values 1, 3 and 1 give a count of 3 and a mean of 5/3.
    recorder.push(at_constant);
    recorder.push(at_copy);
    recorder.push(at_constant);
  });
  auto snapshot = whole_run_snapshot(store);
  ASSERT_EQ(snapshot.rows.size(), 1u);
  EXPECT_EQ(snapshot.rows[0].count, 3u);
  EXPECT_DOUBLE_EQ(snapshot.rows[0].mean, 5.0 / 3.0);

  // Entries dropped through the map: the next push makes a new one rather
  // than writing into a freed node (ASan sees the latter).
  store.locked([](TelemetryMap& map) { map.clear(); });
  // locked() cleared the entry index before the map was emptied, so this recording starts with no
  // remembered entries and has to insert one. The count of 1 below shows that nothing of the
  // earlier three samples survived.
  store.recording([&](TelemetryRecorder& recorder) { recorder.push(at_constant); });
  snapshot = whole_run_snapshot(store);
  ASSERT_EQ(snapshot.rows.size(), 1u);
  EXPECT_EQ(snapshot.rows[0].count, 1u);
  EXPECT_EQ(snapshot.rows[0].mean, 1.0);
}

TEST(TelemetryRecorderTest, PushesInAnyOrderReachTheirOwnEntries) {
  // Rounds mostly repeat one order; the odd ones skip, reverse or start
  // midway, and each sample must still land in its own row.
  const std::vector<TelemetryPhase> phases{kPhaseRpcTotal, kPhaseEndpointUser, kPhaseRequestBytes,
                                           kPhaseResponseBytes};
  const std::vector<std::vector<std::size_t>> rounds{
      {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 2, 3}, {3, 2, 1, 0}, {1}, {2, 3, 0, 1}, {0, 1, 2, 3}, {3}, {3}, {0, 1, 2, 3},
  };
  // Tallied as the samples are pushed, so the rounds can be edited without recounting. As listed
  // they come to 7, 7, 7 and 9, thirty samples in all.
  std::vector<std::uint64_t> expected_counts(phases.size(), 0);
  TelemetryStore store;
  for (const auto& round : rounds) {
    // One recording per round, as recording() does not clear the index: what one round leaves in
    // it is still there when the next begins in another order.
    store.recording([&](TelemetryRecorder& recorder) {
      for (std::size_t k : round) {
        // A sample pushed into another's entry would move that entry's mean.
        recorder.push(TelemetrySample{kOpEnvStep, kComponentEnv, static_cast<double>(k + 1), phases[k]});
        ++expected_counts[k];
      }
    });
  }
  const auto snapshot = whole_run_snapshot(store);
  ASSERT_EQ(snapshot.rows.size(), phases.size());
  for (std::size_t k = 0; k < phases.size(); ++k) {
    // The metric is enough to identify a row here, because every sample has the same operation and
    // component.
    const TelemetryRow* row = find_row(snapshot, phases[k].name);
    ASSERT_NE(row, nullptr) << phases[k].name;
    EXPECT_EQ(row->count, expected_counts[k]) << phases[k].name;
    // Every sample of phase k has the value k + 1, so an exact comparison holds: the third phase,
    // for one, receives only 3.0.
    EXPECT_EQ(row->mean, static_cast<double>(k + 1)) << phases[k].name;
  }
}

TEST(TelemetryWindowReportTest, TheWindowEmptiesAtEachReportWhileTheRunKeepsEverything) {
  TelemetryStore store;
  // Both replies fall in the first window: 1 ms and 3 ms give a count of 2 and a mean of 2 ms.
  // Three rows are expected, rpc.total and the two sizes.
  record_round(store, kOpEnvStep, kComponentEnv, 1ms, RoundTiming{}, 10, 20);
  record_round(store, kOpEnvStep, kComponentEnv, 3ms, RoundTiming{}, 10, 20);

  const auto first = take_window_snapshot(store);
  EXPECT_FALSE(first.whole_run);
  ASSERT_EQ(first.rows.size(), 3u);
  EXPECT_EQ(find_row(first, "rpc.total")->count, 2u);
  EXPECT_EQ(find_row(first, "rpc.total")->mean, 2.0);

  // Nothing new: the next window has no rows at all.
  EXPECT_TRUE(take_window_snapshot(store).rows.empty());

  // The entries outlived the resets with empty window reservoirs, which is why they had no rows.
  // This sample alone fills the second window, hence a count of 1 and a mean of 5.
  record_round(store, kOpEnvStep, kComponentEnv, 5ms, RoundTiming{}, 10, 20);
  const auto second = take_window_snapshot(store);
  EXPECT_EQ(find_row(second, "rpc.total")->count, 1u);
  EXPECT_EQ(find_row(second, "rpc.total")->mean, 5.0);

  // The resets leave the run reservoirs alone, so all three replies are there: (1 + 3 + 5) / 3 = 3
  // ms.
  const auto run = whole_run_snapshot(store);
  EXPECT_EQ(find_row(run, "rpc.total")->count, 3u);
  EXPECT_EQ(find_row(run, "rpc.total")->mean, 3.0);
}

}  // namespace telemetry_store_test
}  // namespace tavrel::runtime
