// Huge-page buffers and the cache of released ones.
#include "base/buffer_for_overwrite.h"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tavrel::base {
namespace {

class KeptBuffers {
 public:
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
        while (kept_.size() > kMaxKeptBuffers || kept_bytes_ > kMaxKeptBytes) {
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

// Never destroyed: a buffer may be released by another thread while the
// process exits.
KeptBuffers& kept_buffers() {
  static auto* kept = new KeptBuffers;
  return *kept;
}

}  // namespace

std::shared_ptr<std::byte> buffer_for_overwrite(std::size_t size) {
  if (size >= kHugePage && size <= SIZE_MAX - kHugePage) {
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    std::size_t capacity = rounded;
    std::byte* p = kept_buffers().take(rounded, capacity);
    if (p == nullptr) {
      p = static_cast<std::byte*>(std::aligned_alloc(kHugePage, rounded));
      if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
    }
    if (p != nullptr) {
      return std::shared_ptr<std::byte>(p, [capacity](std::byte* q) { kept_buffers().give(q, capacity); });
    }
  }
  auto* p = static_cast<std::byte*>(std::malloc(size == 0 ? 1 : size));
  if (p == nullptr) throw std::bad_alloc();
  return std::shared_ptr<std::byte>(p, [](std::byte* q) { std::free(q); });
}

}  // namespace tavrel::base
