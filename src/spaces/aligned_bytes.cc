/*
 * Allocates 63 spare bytes, finds the first 64-byte boundary inside, and records it as an offset.
 * The zeroing and copying factories both build on for_overwrite and then fill the data part; the
 * renderers print the whole allocation, padding included.
 */
#include "spaces/aligned_bytes.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace tavrel::spaces {

AlignedBytes AlignedBytes::for_overwrite(std::size_t len) {
  constexpr std::size_t kPad = kStorageAlignment - 1;
  if (len > std::numeric_limits<std::size_t>::max() - kPad) throw std::bad_alloc();
  AlignedBytes out;
  out.size_ = len + kPad;
  out.buf_ = std::make_unique_for_overwrite<std::byte[]>(out.size_);
  auto address = reinterpret_cast<std::uintptr_t>(out.buf_.get());
  // An address 16 past a boundary gives 48. One already on a boundary gives 64, which the outer
  // remainder turns into 0.
  out.offset_ = (kStorageAlignment - address % kStorageAlignment) % kStorageAlignment;
  out.len_ = len;
  std::memset(out.buf_.get(), 0, out.offset_);
  // What is left of the 63 spare bytes follows the data: 15 when the offset is 48.
  std::memset(out.buf_.get() + out.offset_ + len, 0, kPad - out.offset_);
  return out;
}

AlignedBytes AlignedBytes::zeroed(std::size_t len) {
  AlignedBytes out = for_overwrite(len);
  if (len != 0) std::memset(out.mutable_data().data(), 0, len);
  return out;
}

AlignedBytes AlignedBytes::copy_of(std::span<const std::byte> bytes) {
  AlignedBytes out = for_overwrite(bytes.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.mutable_data().data(), bytes.data(), bytes.size());
  return out;
}

std::string debug_render_byte_list(std::span<const std::byte> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // The cast makes the byte print as a decimal number.
    out += fmt::format("{}", static_cast<unsigned>(bytes[i]));
  }
  out += "]";
  return out;
}

std::string debug_render(const AlignedBytes& bytes) {
  return fmt::format("AlignedBytes {{ buf: {}, offset: {}, len: {} }}",
                     debug_render_byte_list(bytes.buf()), bytes.offset(), bytes.len());
}

}  // namespace tavrel::spaces
