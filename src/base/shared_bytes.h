// SharedBytes: an immutable byte range kept alive by a shared owner.
//
// The currency of zero-copy paths: a received message buffer is wrapped once,
// and every bytes field decoded from it (a leaf slab, a frame) is a SharedBytes
// that points into it and keeps it alive. Copies share the owner; nothing ever
// writes through a SharedBytes, so it may be read from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base {

class SharedBytes {
 public:
  // Empty range, no owner.
  SharedBytes() = default;

  // A view of [data, data + size) that `owner` keeps valid.
  SharedBytes(std::shared_ptr<const void> owner, const std::byte* data, std::size_t size);

  // Takes the vector over without copying its bytes.
  static SharedBytes from_vector(std::vector<std::byte>&& bytes);
  // Takes the string over without copying its bytes.
  static SharedBytes from_string(std::string&& bytes);
  // A fresh copy of `bytes`.
  static SharedBytes copy_of(std::span<const std::byte> bytes);
  static SharedBytes copy_of(std::string_view bytes);

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::byte> span() const { return {data_, size_}; }
  std::string_view chars() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // [offset, offset + len) of this range, sharing the owner. The caller
  // guarantees offset + len <= size().
  SharedBytes subrange(std::size_t offset, std::size_t len) const;

  // Content equality: two ranges with the same bytes are equal whatever owns them.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavrel::base
