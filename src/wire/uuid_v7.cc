// UUIDv7 minting and text form.
#include "wire/uuid_v7.h"

#include <openssl/rand.h>

#include <random>

namespace tavrel::wire {
namespace {

// Mints UUIDv7 texts by passing the clock's milliseconds and ten random bytes to format_uuid_v7,
// which does the layout without reading clock or generator.
std::array<std::uint8_t, 10> random_bytes() {
  std::array<std::uint8_t, 10> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The OpenSSL generator only fails when it cannot seed itself; the
    // operating system's source still gives unpredictable ids then.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
  }
  return bytes;
}

}  // namespace

std::string format_uuid_v7(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
  std::array<std::uint8_t, 16> octets{};
  for (int i = 0; i < 6; ++i) {
    // Most significant byte first, so later milliseconds give texts that sort later:
    // 0x0123456789ab is stored as 01 23 45 67 89 ab.
    octets[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  }
  for (int i = 0; i < 10; ++i) octets[6 + i] = random[i];
  // Keeps the low four random bits: 0xff becomes 0x7f. Below, 0xff becomes 0xbf.
  octets[6] = static_cast<std::uint8_t>(0x70 | (octets[6] & 0x0F));
  octets[8] = static_cast<std::uint8_t>(0x80 | (octets[8] & 0x3F));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[octets[i] >> 4]);
    text.push_back(kHex[octets[i] & 0x0F]);
  }
  return text;
}

std::string new_uuid_v7_string() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge
  // timestamp.
  return format_uuid_v7(static_cast<std::uint64_t>(ms < 0 ? 0 : ms), random_bytes());
}

}  // namespace tavrel::wire
