#include "sandbox/container_name.h"

#include <array>
#include <cstdint>
#include <random>

#include "base/os_random.h"

namespace tavrel::sandbox {
namespace {

// Fills `bytes` from getrandom; on a kernel without it, from the standard
// library's device source (which reads the same OS pool).
void fill_random(std::array<std::uint8_t, 16>& bytes) {
  if (base::fill_os_random(bytes)) return;
  std::random_device device;
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(device());
}

}  // namespace

std::string random_uuid_hex() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

std::string sandbox_container_name(std::string_view source_slug) {
  std::string name = "tavrel-sandbox-";
  name.append(source_slug);
  name.push_back('-');
  name += random_uuid_hex();
  return name;
}

}  // namespace tavrel::sandbox
