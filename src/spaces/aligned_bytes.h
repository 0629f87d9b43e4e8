// AlignedBytes: an owned byte buffer whose data begin on a 64-byte boundary.
//
// Every buffer the system fills itself (copies, gathers, stacks) is built
// this way, so consumers that want SIMD-friendly or DLPack-aligned data never
// have to copy again. The allocation is 63 bytes larger than the data, which
// start at the first aligned address inside it; the padding bytes before and
// after the data are zero.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace tavrel::spaces {

inline constexpr std::size_t kStorageAlignment = 64;

class AlignedBytes {
 public:
  // `len` zero bytes starting on a 64-byte boundary. Throws std::bad_alloc
  // when `len` + 63 does not fit a size (never wraps into a short buffer).
  static AlignedBytes zeroed(std::size_t len);
  // `len` bytes starting on a 64-byte boundary whose values are left as the
  // allocator gave them, for a caller that writes every one of them before
  // anything reads them (a copy, a gather): filling them with zeros first
  // would touch every page twice. The padding is zero. Same refusal.
  static AlignedBytes for_overwrite(std::size_t len);
  // A copy of `bytes`, starting on a 64-byte boundary.
  static AlignedBytes copy_of(std::span<const std::byte> bytes);

  // Moving keeps the heap buffer, so the data stay aligned; a copy would
  // land at a new address with the old offset, hence no copies.
  AlignedBytes(AlignedBytes&& other) noexcept
      : buf_(std::move(other.buf_)),
        size_(std::exchange(other.size_, 0)),
        offset_(std::exchange(other.offset_, 0)),
        len_(std::exchange(other.len_, 0)) {}
  AlignedBytes& operator=(AlignedBytes&& other) noexcept {
    buf_ = std::move(other.buf_);
    size_ = std::exchange(other.size_, 0);
    offset_ = std::exchange(other.offset_, 0);
    len_ = std::exchange(other.len_, 0);
    return *this;
  }
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;

  // The whole allocation, padding included.
  std::span<const std::byte> buf() const { return {buf_.get(), size_}; }
  // Index in buf() of the first data byte.
  std::size_t offset() const { return offset_; }
  // Number of data bytes.
  std::size_t len() const { return len_; }

  // The `len` data bytes.
  std::span<const std::byte> data() const { return {buf_.get() + offset_, len_}; }
  // The data bytes for filling, before the buffer is handed to a storage.
  std::span<std::byte> mutable_data() { return {buf_.get() + offset_, len_}; }

 private:
  AlignedBytes() = default;

  std::unique_ptr<std::byte[]> buf_;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
};

// "AlignedBytes { buf: [0, 0, 7], offset: 2, len: 1 }": fields in order, the
// buffer as decimal byte values.
std::string debug_render(const AlignedBytes& bytes);

// "[1, 2, 3]": the decimal byte list used by the debug renderings.
std::string debug_render_byte_list(std::span<const std::byte> bytes);

}  // namespace tavrel::spaces
