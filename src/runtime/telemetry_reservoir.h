// Reservoir: one bounded, uniformly sampled set of a metric's values
// (Algorithm R over an xorshift64* generator), and the summary of a set.
//
// A reservoir keeps at most kReservoirCapacity values whatever it is
// offered; its generator starts from a fixed seed, so the same values
// offered in the same order always keep the same samples. Plain values with
// no lock: the telemetry store guards them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::runtime {

inline constexpr std::size_t kReservoirCapacity = 8192;
inline constexpr std::uint64_t kReservoirSeed = 0x9E3779B97F4A7C15ULL;

struct Reservoir {
  std::vector<double> samples;
  // Values offered since creation or since the last window reset.
  std::uint64_t seen = 0;
  std::uint64_t rng_state = kReservoirSeed;
};

// Counts the value; keeps it while there is room, else replaces the sample
// at index (next xorshift64* output) mod seen when that index is below the
// capacity, and drops it otherwise. Constant time.
void reservoir_offer(Reservoir& reservoir, double value);

// Empties the samples and the count; the generator goes on where it was.
void reservoir_clear_window(Reservoir& reservoir);

struct SampleSummary {
  double mean = 0.0;
  double p50 = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  friend bool operator==(const SampleSummary&, const SampleSummary&) = default;
};

// Nothing for no samples. The mean is the sum in stored order, from -0.0,
// over the count; each percentile q is the value at index ceil(q * (n - 1))
// of the samples sorted by IEEE 754 total order (-NaN first, -0.0 before
// +0.0, +NaN last), so NaNs and signed zeros never make the order
// ambiguous.
std::optional<SampleSummary> summarize_samples(std::span<const double> samples);

}  // namespace tavrel::runtime
