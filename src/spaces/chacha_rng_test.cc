/*
 * Checks the seeded ChaCha stream at each stage, from seed to key, key to input state, state to
 * blocks, and blocks to buffered 32-bit and 64-bit draws. Fixed numbers pin the key expansion, the
 * first words and the state layout. The single-block function then serves as the reference for
 * both the generator's word order and the four-lane batch. Each test builds its own generators, so
 * no position in a stream carries over from one test to another.
 */
#include "spaces/chacha_rng.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "spaces/chacha_block.h"

namespace tavrel::spaces {
namespace chacha_rng_test {

// Reference values from an independent implementation written from the
// generator's description (tests/test_chacha_oracle.py).
TEST(SeedGenerator, KeyAndFirstWordsArePinned) {
  struct Case {
    std::uint64_t seed;
    ChachaKey key;
    std::array<std::uint32_t, 4> first_words;
    // The low half is word 15, the last of block 0, and the high half is word 16, the first of
    // block 1. Both lie in the same 64-word buffer, so no refill happens between them.
    std::uint64_t u64_across_blocks;  // draw_u64 after 15 draw_u32
  };
  const Case cases[] = {
      {0,
       {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2,
        0xfe7d8ad7},
       {0xcd2c6f7f, 0xbb2a3fb2, 0x8e27697b, 0xc6017c94},
       0x9e0d7faccb30ce1aull},
      {1,
       {0x721dd8ea, 0x4e10265d, 0xf83b9c89, 0x2e78ce42, 0xda03d3ba, 0xc2d29799, 0xac560212,
        0x1bfb6673},
       {0xd3301861, 0xf9681a64, 0xcc0d694a, 0xb0f4d125},
       0x1cb3b3a6b560cd66ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(seed_key(c.seed), c.key);
    SampleRng rng = seed_generator(c.seed);
    for (std::uint32_t want : c.first_words) EXPECT_EQ(rng.draw_u32(), want);

    // A fresh generator is needed because the one above has already advanced by four words.
    SampleRng again = seed_generator(c.seed);
    for (int i = 0; i < 15; ++i) again.draw_u32();
    EXPECT_EQ(again.draw_u64(), c.u64_across_blocks);
  }
}

TEST(SampleRng, StreamIsTwelveRoundBlocksInCounterOrder) {
  const ChachaKey key = seed_key(42);
  SampleRng rng(key);
  // Ten blocks: crosses the four-block refill twice and ends mid-batch.
  for (std::uint64_t block = 0; block < 10; ++block) {
    // The round count is written out as 6 double rounds instead of taken from kDoubleRounds, so a
    // change to that constant fails here.
    const ChachaBlock want = chacha_block(key, block, 0, 6);
    for (std::size_t w = 0; w < kChachaBlockWords; ++w) {
      ASSERT_EQ(rng.draw_u32(), want[w]) << "block " << block << " word " << w;
    }
  }
}

TEST(SampleRng, U64IsLowWordFirstAtEveryAlignment) {
  const ChachaKey key = seed_key(7);
  std::vector<std::uint32_t> words;
  {
    SampleRng plain(key);
    // The largest start below is 255, which reads words 255, 256 and 257, so at least 258 words
    // are needed.
    for (int i = 0; i < 260; ++i) words.push_back(plain.draw_u32());
  }
  // Word offsets at which the 64-bit draw starts: inside a block, straddling
  // blocks within one batch (15, 31), straddling refills (63, 127, 255), and
  // right at a refill (64).
  for (std::size_t start : {0u, 1u, 15u, 31u, 62u, 63u, 64u, 127u, 255u}) {
    SampleRng rng(key);
    for (std::size_t i = 0; i < start; ++i) rng.draw_u32();
    const std::uint64_t want =
        static_cast<std::uint64_t>(words[start]) | (static_cast<std::uint64_t>(words[start + 1]) << 32);
    EXPECT_EQ(rng.draw_u64(), want) << "start " << start;
    // One more draw shows that draw_u64 consumed exactly two words, neither skipping nor repeating
    // one around a refill.
    EXPECT_EQ(rng.draw_u32(), words[start + 2]) << "start " << start;
  }
}

TEST(SampleRng, SeedBytesAreReadLittleEndian) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ChachaKey key{};
  // Byte i holds the value i, so the first word must be 0x03020100 and the last 0x1f1e1d1c; a
  // swapped byte or word would change the key.
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t b = 4 * i;
    key[i] = b | ((b + 1) << 8) | ((b + 2) << 16) | ((b + 3) << 24);
  }
  SampleRng from_bytes = SampleRng::from_seed_bytes(bytes);
  SampleRng from_key(key);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(from_bytes.draw_u32(), from_key.draw_u32());
}

TEST(SampleRng, SeedsAreReproducibleAndDistinct) {
  SampleRng a = seed_generator(0), b = seed_generator(0), c = seed_generator(1);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t x = a.draw_u64();
    EXPECT_EQ(x, b.draw_u64());
    // Two streams may agree on a single value by chance, so one difference anywhere in the 100
    // draws is enough.
    differs |= x != c.draw_u64();
  }
  EXPECT_TRUE(differs);
}

TEST(ChachaInputState, LayoutOfConstantsKeyCounterAndStream) {
  const ChachaKey key = {1, 2, 3, 4, 5, 6, 7, 8};
  // The digits differ in every 32-bit half, so swapped halves or an exchange of counter and stream
  // would show up.
  const ChachaBlock s = chacha_input_state(key, 0x0123456789abcdefull, 0xfedcba9876543210ull);
  const ChachaBlock want = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 1, 2, 3, 4, 5, 6,
                            7,          8,          0x89abcdef, 0x01234567, 0x76543210,
                            0xfedcba98};
  EXPECT_EQ(s, want);
}

TEST(ChachaBlockBatch, SameWordsAsSingleBlocksAcrossCounterCarries) {
  const ChachaKey key = seed_key(3);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^32 - 2: lanes 2 and 3 carry into the high counter word. kMax - 1:
  // lanes 2 and 3 wrap to counters 0 and 1.
  for (std::uint64_t counter : {std::uint64_t{0}, (std::uint64_t{1} << 32) - 2, kMax - 1}) {
    for (int double_rounds : {6, 10}) {
      std::array<std::uint32_t, kChachaBatchWords> batch{};
      chacha_block_batch(key, counter, 5, double_rounds, batch);
      for (std::uint64_t lane = 0; lane < kChachaBatchBlocks; ++lane) {
        // The sum is unsigned 64-bit and wraps just as the batch does: from kMax - 1, lane 2 asks
        // for block 0.
        const ChachaBlock want = chacha_block(key, counter + lane, 5, double_rounds);
        for (std::size_t w = 0; w < kChachaBlockWords; ++w) {
          ASSERT_EQ(batch[lane * kChachaBlockWords + w], want[w])
              << "counter " << counter << " lane " << lane << " rounds " << 2 * double_rounds;
        }
      }
    }
  }
}

}  // namespace chacha_rng_test
}  // namespace tavrel::spaces
