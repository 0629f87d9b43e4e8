// Algorithm R and the sample summary.
#include "runtime/telemetry_reservoir.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

namespace tavrel::runtime {

namespace {

std::uint64_t xorshift64_star_step(std::uint64_t& state) {
  std::uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

// A key whose unsigned order is the IEEE 754 total order of the doubles:
// negatives have every bit flipped (so larger magnitudes sort first),
// positives only the sign bit. The map is a bijection, so sorting keys and
// mapping back yields the sorted values bit for bit.
std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

double from_total_order_key(std::uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

std::size_t percentile_index(double q, std::size_t n) {
  const double index = std::ceil(q * static_cast<double>(n - 1));
  if (!(index > 0.0)) return 0;
  return std::min(static_cast<std::size_t>(index), n - 1);
}

}  // namespace

void reservoir_offer(Reservoir& reservoir, double value) {
  reservoir.seen += 1;
  if (reservoir.samples.size() < kReservoirCapacity) {
    reservoir.samples.push_back(value);
    return;
  }
  const std::uint64_t j = xorshift64_star_step(reservoir.rng_state) % reservoir.seen;
  if (j < kReservoirCapacity) reservoir.samples[j] = value;
}

void reservoir_clear_window(Reservoir& reservoir) {
  reservoir.samples.clear();
  reservoir.seen = 0;
}

std::optional<SampleSummary> summarize_samples(std::span<const double> samples) {
  if (samples.empty()) return std::nullopt;
  const std::size_t n = samples.size();
  // One pass sums the samples in order and maps them to keys, into memory
  // that is not zeroed first.
  double sum = -0.0;
  const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    sum += samples[i];
    keys[i] = total_order_key(samples[i]);
  }
  // Only three ranks are read, in increasing order: each selection leaves
  // every later rank to the right of the one it placed, so the next one
  // selects in what is left. Keys map back to values one to one, so the
  // value at a rank is the one a full sort puts there, bit for bit.
  std::size_t selected_from = 0;
  auto at = [&](double q) {
    const std::size_t index = percentile_index(q, n);
    if (index >= selected_from) {
      std::nth_element(keys.get() + selected_from, keys.get() + index, keys.get() + n);
      selected_from = index + 1;
    }
    return from_total_order_key(keys[index]);
  };
  const double p50 = at(0.5);
  const double p95 = at(0.95);
  const double p99 = at(0.99);
  return SampleSummary{.mean = sum / static_cast<double>(n), .p50 = p50, .p95 = p95, .p99 = p99};
}

}  // namespace tavrel::runtime
