// chacha_dump SEED: prints the sampling generator's key for SEED and a fixed
// script of draws, one per line, for an independent implementation to replay
// and check (tests/test_chacha_oracle.py).
//
// Line forms (integers in decimal, doubles as C hex floats, which read back
// exactly):
//   key W0 ... W7
//   u32 R | u64 R | int LO HI R | intx START END R | index N R
//   unit52 R | unit53 R | uniform LOW HIGH R
//   normal R | expabove LOW R | expbelow HIGH R
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "spaces/chacha_rng.h"
#include "spaces/random_variates.h"
#include "spaces/uniform_double.h"
#include "spaces/uniform_int.h"

namespace {

using namespace tavrel::spaces;

// Counts the words handed out, so the script can place 64-bit draws right
// across block and refill boundaries.
class CountingWords {
 public:
  explicit CountingWords(SampleRng rng) : rng_(rng) {}
  std::uint32_t draw_u32() { ++count_; return rng_.draw_u32(); }
  std::uint64_t draw_u64() { count_ += 2; return rng_.draw_u64(); }
  std::uint64_t count() const { return count_; }

 private:
  SampleRng rng_;
  std::uint64_t count_ = 0;
};

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k2p53 = std::int64_t{1} << 53;

struct IntRange { std::int64_t lo, hi; };
// Small ranges; the full span; ranges so wide that the second draw is taken
// most of the time; the ±2^53 limits of unbounded 64-bit Box elements.
constexpr IntRange kIntRanges[] = {
    {0, 0}, {0, 1}, {-5, 5}, {0, 2}, {kMin, kMax}, {kMin, kMax - 3},
    {kMin, -1}, {-k2p53, k2p53}, {kMax - 1, kMax}, {1, 1000000007},
};
constexpr IntRange kExclusiveRanges[] = {{0, 3}, {0, (std::int64_t{1} << 62) + 1}, {-7, 60}};
// Below 2^32 the 32-bit path; 2^32 - 1 takes its second word most of the time.
constexpr std::uint64_t kIndexSizes[] = {
    1, 3, 67, (std::uint64_t{1} << 31) + 1, (std::uint64_t{1} << 32) - 1,
    std::uint64_t{1} << 32, (std::uint64_t{1} << 40) + 3, (std::uint64_t{1} << 62) + 7,
};

void pad_to(CountingWords& rng, std::uint64_t modulus, std::uint64_t remainder) {
  while (rng.count() % modulus != remainder) std::printf("u32 %" PRIu32 "\n", rng.draw_u32());
}

void one_round(CountingWords& rng, int round) {
  for (const auto& r : kIntRanges) {
    std::printf("int %" PRId64 " %" PRId64 " %" PRId64 "\n", r.lo, r.hi, uniform_int(rng, r.lo, r.hi));
  }
  for (const auto& r : kExclusiveRanges) {
    std::printf("intx %" PRId64 " %" PRId64 " %" PRId64 "\n", r.lo, r.hi,
                uniform_int_exclusive(rng, r.lo, r.hi));
  }
  for (std::uint64_t n : kIndexSizes) {
    std::printf("index %" PRIu64 " %" PRIu64 "\n", n, uniform_index(rng, n));
  }
  std::printf("unit52 %a\n", unit_double_52(rng));
  std::printf("unit53 %a\n", unit_double_53(rng));
  std::printf("uniform %a %a %a\n", -1.5, 3.25, uniform_double(rng, -1.5, 3.25));
  std::printf("normal %a\n", standard_normal(rng));
  std::printf("expabove %a %a\n", 0.5, exponential_above(rng, 0.5));
  std::printf("expbelow %a %a\n", -2.0, exponential_below(rng, -2.0));
  // An odd number of single words now and then shifts the parity of
  // everything after it.
  if (round % 2 == 0) std::printf("u32 %" PRIu32 "\n", rng.draw_u32());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: chacha_dump SEED\n");
    return 2;
  }
  char* end = nullptr;
  const std::uint64_t seed = std::strtoull(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0') {
    std::fprintf(stderr, "chacha_dump: SEED must be a decimal integer\n");
    return 2;
  }

  std::printf("key");
  for (std::uint32_t w : seed_key(seed)) std::printf(" %" PRIu32, w);
  std::printf("\n");

  CountingWords rng(seed_generator(seed));
  pad_to(rng, 16, 15);
  std::printf("u64 %" PRIu64 "\n", rng.draw_u64());  // words 15 and 16: blocks 0 and 1
  for (int round = 0; round < 20; ++round) {
    one_round(rng, round);
    if (round == 5) {
      pad_to(rng, 64, 63);
      std::printf("u64 %" PRIu64 "\n", rng.draw_u64());  // across a four-block refill
      pad_to(rng, 64, 31);
      std::printf("u64 %" PRIu64 "\n", rng.draw_u64());  // across blocks inside a batch
    }
  }
  return 0;
}
