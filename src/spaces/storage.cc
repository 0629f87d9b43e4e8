/*
 * Builds each storage by moving its bytes into one shared const Inner, where the active variant
 * alternative records whether they are aligned or adopted. The readers branch on that alternative
 * and return spans or pointers into the same Inner, valid only while some handle keeps it alive.
 * The vector form of adopt wraps its bytes in a SharedBytes and ends in the other overload.
 */
#include "spaces/storage.h"

#include <utility>

namespace tavrel::spaces {

Storage Storage::aligned(AlignedBytes bytes) {
  return Storage(std::make_shared<const Inner>(Inner{std::move(bytes)}));
}

Storage Storage::adopt(std::vector<std::byte>&& bytes) {
  return adopt(base::SharedBytes::from_vector(std::move(bytes)));
}

Storage Storage::adopt(base::SharedBytes bytes) {
  return Storage(std::make_shared<const Inner>(Inner{std::move(bytes)}));
}

Storage::Kind Storage::kind() const {
  return std::holds_alternative<AlignedBytes>(inner_->kind) ? Kind::Aligned : Kind::Adopted;
}

std::span<const std::byte> Storage::bytes() const {
  if (const auto* aligned = std::get_if<AlignedBytes>(&inner_->kind)) return aligned->data();
  return std::get<base::SharedBytes>(inner_->kind).span();
}

base::SharedBytes Storage::shared_bytes() const {
  auto data = bytes();
  // Passing inner_ as the owner makes the view one more handle on the buffer, so it outlives this
  // Storage for either kind.
  return base::SharedBytes(inner_, data.data(), data.size());
}

const AlignedBytes* Storage::aligned_bytes() const {
  return std::get_if<AlignedBytes>(&inner_->kind);
}

std::span<const std::byte> storage_bytes(const Storage& storage) { return storage.bytes(); }

Storage storage_copy_aligned(std::span<const std::byte> bytes) {
  return Storage::aligned(AlignedBytes::copy_of(bytes));
}

std::string debug_render(const Storage& storage) {
  if (const auto* aligned = storage.aligned_bytes()) {
    return "Storage(Aligned(" + debug_render(*aligned) + "))";
  }
  return "Storage(Adopted(" + debug_render_byte_list(storage.bytes()) + "))";
}

}  // namespace tavrel::spaces
