// The ChaCha block function checked against OpenSSL's ChaCha20 keystream.
//
// With 20 rounds and stream number 0 our 64-bit-counter layout and OpenSSL's
// 32-bit counter + 96-bit nonce layout hold the same 16 input words when the
// 16-byte OpenSSL IV is the little-endian counter low word, counter high
// word, then eight zero bytes. Equal keystreams prove the rounds, the word
// order of the output and the counter placement; the generator's 12-round
// stream differs only in the round count.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "spaces/chacha_block.h"

namespace tavrel::spaces {
namespace {

constexpr int kChacha20DoubleRounds = 10;

std::array<std::uint8_t, 32> fixed_key_bytes() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

ChachaKey key_words(const std::array<std::uint8_t, 32>& bytes) {
  ChachaKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint32_t>(bytes[4 * i]) |
             (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
             (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
             (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
  }
  return key;
}

void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// OpenSSL's keystream (the encryption of zero bytes) as little-endian words.
std::vector<std::uint32_t> openssl_keystream(const std::array<std::uint8_t, 32>& key,
                                             std::uint64_t counter, std::size_t blocks) {
  std::array<std::uint8_t, 16> iv{};
  put_le32(iv.data(), static_cast<std::uint32_t>(counter));
  put_le32(iv.data() + 4, static_cast<std::uint32_t>(counter >> 32));
  // iv[8..15] stay zero: stream number 0.

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  const std::vector<std::uint8_t> zeros(blocks * 64, 0);
  std::vector<std::uint8_t> out(zeros.size());
  int written = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &written, zeros.data(),
                              static_cast<int>(zeros.size())),
            1);
  EXPECT_EQ(static_cast<std::size_t>(written), out.size());

  std::vector<std::uint32_t> words(blocks * 16);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<std::uint32_t>(out[4 * i]) |
               (static_cast<std::uint32_t>(out[4 * i + 1]) << 8) |
               (static_cast<std::uint32_t>(out[4 * i + 2]) << 16) |
               (static_cast<std::uint32_t>(out[4 * i + 3]) << 24);
  }
  return words;
}

TEST(ChachaAgainstOpenssl, ConsecutiveBlocksFromCounterZero) {
  const auto key_bytes = fixed_key_bytes();
  const ChachaKey key = key_words(key_bytes);
  constexpr std::size_t kBlocks = 12;
  const std::vector<std::uint32_t> want = openssl_keystream(key_bytes, 0, kBlocks);

  for (std::uint64_t b = 0; b < kBlocks; ++b) {
    const ChachaBlock block = chacha_block(key, b, 0, kChacha20DoubleRounds);
    for (std::size_t w = 0; w < kChachaBlockWords; ++w) {
      ASSERT_EQ(block[w], want[b * 16 + w]) << "block " << b << " word " << w;
    }
  }
  // The four-block batch the generator refills from.
  for (std::uint64_t first = 0; first + kChachaBatchBlocks <= kBlocks; first += kChachaBatchBlocks) {
    std::array<std::uint32_t, kChachaBatchWords> batch{};
    chacha_block_batch(key, first, 0, kChacha20DoubleRounds, batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ASSERT_EQ(batch[i], want[first * 16 + i]) << "batch at " << first << " word " << i;
    }
  }
}

TEST(ChachaAgainstOpenssl, CounterHighWordIsWordThirteen) {
  const auto key_bytes = fixed_key_bytes();
  const ChachaKey key = key_words(key_bytes);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Each counter is set through the IV, one block at a time, so the check
  // does not depend on how OpenSSL itself advances its 32-bit counter.
  const std::uint64_t counters[] = {1,
                                    (std::uint64_t{1} << 32) - 1,
                                    std::uint64_t{1} << 32,
                                    (std::uint64_t{1} << 32) + 1,
                                    0x0123456789abcdefull,
                                    kMax};
  for (std::uint64_t counter : counters) {
    const std::vector<std::uint32_t> want = openssl_keystream(key_bytes, counter, 1);
    const ChachaBlock block = chacha_block(key, counter, 0, kChacha20DoubleRounds);
    for (std::size_t w = 0; w < kChachaBlockWords; ++w) {
      ASSERT_EQ(block[w], want[w]) << "counter " << counter << " word " << w;
    }
  }
  // A batch whose lanes cross from low word 0xffffffff into the high word.
  const std::uint64_t first = (std::uint64_t{1} << 32) - 2;
  std::array<std::uint32_t, kChachaBatchWords> batch{};
  chacha_block_batch(key, first, 0, kChacha20DoubleRounds, batch);
  for (std::uint64_t lane = 0; lane < kChachaBatchBlocks; ++lane) {
    const std::vector<std::uint32_t> want = openssl_keystream(key_bytes, first + lane, 1);
    for (std::size_t w = 0; w < kChachaBlockWords; ++w) {
      ASSERT_EQ(batch[lane * 16 + w], want[w]) << "lane " << lane << " word " << w;
    }
  }
}

}  // namespace
}  // namespace tavrel::spaces
