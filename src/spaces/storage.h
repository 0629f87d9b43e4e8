// Storage: the immutable, reference-counted byte buffer under every tensor.
//
// Two kinds: Aligned (bytes the system copied or gathered itself, first data
// byte on a 64-byte boundary) and Adopted (bytes taken over as they are, no
// alignment promise: a moved-in vector, or a SharedBytes view such as a leaf
// slab inside a received message, which the storage keeps alive). Copying a
// Storage shares the buffer through an atomic count; nothing writes into a
// storage once built, so storages and the tensors over them may be read,
// copied and dropped from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/shared_bytes.h"
#include "spaces/aligned_bytes.h"

namespace tavrel::spaces {

class Storage {
 public:
  enum class Kind { Aligned, Adopted };

  // Wraps bytes the caller filled.
  static Storage aligned(AlignedBytes bytes);
  // Takes the vector over without copying; its data are the whole vector.
  static Storage adopt(std::vector<std::byte>&& bytes);
  // Shares `bytes` without copying; the storage keeps their owner alive.
  static Storage adopt(base::SharedBytes bytes);

  Kind kind() const;

  // The data bytes: the whole range for Adopted, the `len` bytes at
  // `offset` for Aligned.
  std::span<const std::byte> bytes() const;

  // The data bytes as a SharedBytes that keeps this storage alive, for
  // senders that must not copy.
  base::SharedBytes shared_bytes() const;

  // The Aligned record, or null for an Adopted storage.
  const AlignedBytes* aligned_bytes() const;

  // Whether both handles refer to one buffer.
  bool shares_buffer_with(const Storage& other) const { return inner_ == other.inner_; }
  // Number of handles (storages and shared byte views) on the buffer.
  long use_count() const { return inner_.use_count(); }

 private:
  struct Inner {
    std::variant<AlignedBytes, base::SharedBytes> kind;
  };
  explicit Storage(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
};

// The data bytes of `storage` (same as Storage::bytes).
std::span<const std::byte> storage_bytes(const Storage& storage);

// A new Aligned storage holding a copy of `bytes`.
Storage storage_copy_aligned(std::span<const std::byte> bytes);

// "Storage(Aligned(AlignedBytes { ... }))" or "Storage(Adopted([1, 2]))".
std::string debug_render(const Storage& storage);

}  // namespace tavrel::spaces
