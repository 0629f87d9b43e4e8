/*
 * Builds byte ranges by moving or copying the bytes into a shared container and pointing into it,
 * so copies and subranges need only share that owner.
 */
#include "base/shared_bytes.h"

#include <cstring>
#include <utility>

namespace tavrel::base {

SharedBytes::SharedBytes(std::shared_ptr<const void> owner, const std::byte* data,
                         std::size_t size)
    : owner_(std::move(owner)), data_(size == 0 ? nullptr : data), size_(size) {}

SharedBytes SharedBytes::from_vector(std::vector<std::byte>&& bytes) {
  auto owner = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
  const std::byte* data = owner->data();
  std::size_t size = owner->size();
  return SharedBytes(std::move(owner), data, size);
}

SharedBytes SharedBytes::from_string(std::string&& bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  // Read from the shared string, not the argument: a short string may keep its bytes inside the
  // object, so moving it changes their address.
  auto* data = reinterpret_cast<const std::byte*>(owner->data());
  std::size_t size = owner->size();
  return SharedBytes(std::move(owner), data, size);
}

SharedBytes SharedBytes::copy_of(std::span<const std::byte> bytes) {
  return from_vector(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::copy_of(std::string_view bytes) {
  return from_string(std::string(bytes));
}

// Offsets are not checked here. An empty subrange gets a null pointer but still holds the owner.
SharedBytes SharedBytes::subrange(std::size_t offset, std::size_t len) const {
  return SharedBytes(owner_, data_ + offset, len);
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  // Empty ranges hold null, so memcmp is skipped for them.
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace tavrel::base
