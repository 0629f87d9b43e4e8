// ByteBuffer <-> SharedBytes conversions.
#include "wire/grpc_byte_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <grpcpp/support/slice.h>

namespace tavrel::wire {

namespace {

// Large messages are gathered into memory backed by transparent huge pages
// where the kernel offers them: a 64 MiB message then costs 32 page faults
// instead of 16384, which is most of what copying it into fresh memory costs.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Released gather buffers of huge-page size are kept for the next large
// message instead of going back to the kernel: the next reset of the same
// size is then gathered into memory that is already faulted in. A buffer is
// only kept once its last holder (every view of every field decoded from it)
// is gone, so reuse never overwrites bytes anybody can still read. What is
// kept is bounded: a few buffers, at most the largest message a peer may send.
class GatherBufferCache {
 public:
  static constexpr std::size_t kMaxBuffers = 2;
  static constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;

  // A kept buffer of `capacity` bytes at least (and not wastefully larger),
  // or null.
  std::byte* take(std::size_t capacity, std::size_t& got) {
    std::lock_guard lock(mutex_);
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t c = kept_[i].capacity;
      if (c < capacity || c / 2 > capacity) continue;
      if (best == kept_.size() || c < kept_[best].capacity) best = i;
    }
    if (best == kept_.size()) return nullptr;
    const Kept found = kept_[best];
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    kept_bytes_ -= found.capacity;
    got = found.capacity;
    return found.data;
  }

  // Keeps `data` for reuse, or frees it (or an older one) past the bounds.
  void give(std::byte* data, std::size_t capacity) {
    std::vector<std::byte*> to_free;
    {
      std::lock_guard lock(mutex_);
      if (capacity > kMaxKeptBytes) {
        to_free.push_back(data);
      } else {
        kept_.push_back(Kept{data, capacity});
        kept_bytes_ += capacity;
        while (kept_.size() > kMaxBuffers || kept_bytes_ > kMaxKeptBytes) {
          to_free.push_back(kept_.front().data);
          kept_bytes_ -= kept_.front().capacity;
          kept_.erase(kept_.begin());
        }
      }
    }
    for (std::byte* p : to_free) std::free(p);
  }

 private:
  struct Kept {
    std::byte* data;
    std::size_t capacity;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
};

// Never destroyed: a buffer may be released by a gRPC thread or a decoded
// value's last holder while the process exits.
GatherBufferCache& gather_buffer_cache() {
  static auto* cache = new GatherBufferCache;
  return *cache;
}

// Room for `size` bytes that are about to be overwritten whole: not
// zero-filled first, since every byte is written once by the gather. The
// owner's release frees it, or keeps a huge-page buffer for the next one.
std::shared_ptr<std::byte> gather_buffer(std::size_t size) {
  if (size >= kHugePage) {
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    std::size_t capacity = rounded;
    std::byte* p = gather_buffer_cache().take(rounded, capacity);
    if (p == nullptr) {
      p = static_cast<std::byte*>(std::aligned_alloc(kHugePage, rounded));
      if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
    }
    if (p != nullptr) {
      return std::shared_ptr<std::byte>(
          p, [capacity](std::byte* q) { gather_buffer_cache().give(q, capacity); });
    }
  }
  auto* p = static_cast<std::byte*>(std::malloc(size == 0 ? 1 : size));
  if (p == nullptr) throw std::bad_alloc();
  return std::shared_ptr<std::byte>(p, [](std::byte* q) { std::free(q); });
}

}  // namespace

base::SharedBytes shared_bytes_of(grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok() || slices.empty()) return {};
  if (slices.size() == 1) {
    auto slice = std::make_shared<grpc::Slice>(std::move(slices.front()));
    auto* data = reinterpret_cast<const std::byte*>(slice->begin());
    std::size_t size = slice->size();
    return base::SharedBytes(std::move(slice), data, size);
  }
  std::size_t total = 0;
  for (const auto& slice : slices) total += slice.size();
  auto joined = gather_buffer(total);
  std::size_t at = 0;
  for (const auto& slice : slices) {
    if (slice.size() == 0) continue;
    std::memcpy(joined.get() + at, slice.begin(), slice.size());
    at += slice.size();
  }
  const std::byte* data = joined.get();
  return base::SharedBytes(std::shared_ptr<const std::byte>(std::move(joined)), data, total);
}

grpc::ByteBuffer byte_buffer_of(std::vector<std::byte>&& bytes) {
  if (bytes.empty()) {
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }
  auto* owned = new std::vector<std::byte>(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(),
      [](void* user_data) { delete static_cast<std::vector<std::byte>*>(user_data); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::ByteBuffer byte_buffer_of(proto::SegmentedEncoding&& encoding) {
  if (encoding.external.empty()) return byte_buffer_of(std::move(encoding.bytes));
  // Each slice holds a reference to what backs it and drops it in gRPC's
  // destroy callback, on whichever thread gRPC lets the slice go.
  const base::SharedBytes inline_bytes = base::SharedBytes::from_vector(std::move(encoding.bytes));
  auto slice_of = [](const base::SharedBytes& bytes) {
    auto* held = new base::SharedBytes(bytes);
    return grpc::Slice(
        const_cast<std::byte*>(held->data()), held->size(),
        [](void* user_data) { delete static_cast<base::SharedBytes*>(user_data); }, held);
  };
  std::vector<grpc::Slice> slices;
  slices.reserve(2 * encoding.external.size() + 1);
  std::size_t at = 0;
  for (const auto& piece : encoding.external) {
    if (piece.at > at) slices.push_back(slice_of(inline_bytes.subrange(at, piece.at - at)));
    at = piece.at;
    if (!piece.bytes.empty()) slices.push_back(slice_of(piece.bytes));
  }
  if (inline_bytes.size() > at) slices.push_back(slice_of(inline_bytes.subrange(at, inline_bytes.size() - at)));
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace tavrel::wire
