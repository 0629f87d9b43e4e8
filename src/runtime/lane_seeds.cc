// Reset seeds.
#include "runtime/lane_seeds.h"

namespace tavrel::runtime {

namespace {

// Picks the seeds for one reset, and derives them by hashing when only a base seed is given.
// Derivation keeps no state, so equal inputs give equal seeds; explicit seeds instead advance a
// cursor in the route state.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

struct Fnv1a64 {
  std::uint64_t hash = kFnvOffsetBasis;
  void byte(std::uint8_t b) {
    hash ^= b;
    hash *= kFnvPrime;
  }
  void le64(std::uint64_t v) {
    // Shifting makes the byte order independent of the host: 0x0102 feeds 02, 01, then six zero
    // bytes.
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

}  // namespace

std::uint64_t derive_lane_seed(std::uint64_t base_seed, std::string_view session_id, std::uint64_t reset_counter,
                               std::uint64_t lane) {
  Fnv1a64 h;
  h.le64(base_seed);
  h.byte(0xFF);
  for (char c : session_id) h.byte(static_cast<std::uint8_t>(c));
  h.byte(0xFD);
  h.le64(reset_counter);
  h.byte(0xFC);
  h.le64(lane);
  return h.hash & 0x7FFFFFFFFFFFFFFFULL;
}

std::vector<std::uint64_t> reset_seeds(const RuntimeSessionSpec& spec, RouteState& route,
                                       std::uint64_t reset_counter, std::span<const std::uint64_t> lanes) {
  // Returns even when the batch is empty, so exhausted explicit seeds never fall back to the base
  // seed.
  if (!spec.episode_seeds.empty()) return route.take_seed_batch(spec.episode_seeds, lanes.size());
  std::vector<std::uint64_t> seeds;
  if (!spec.base_seed) return seeds;
  seeds.reserve(lanes.size());
  for (std::uint64_t lane : lanes) seeds.push_back(derive_lane_seed(*spec.base_seed, spec.session_id, reset_counter, lane));
  return seeds;
}

}  // namespace tavrel::runtime
