/*
 * Exercises Storage through its three sources: an aligned copy, an adopted vector and adopted
 * SharedBytes. Expected contents come from iota_bytes, and is_aligned checks the address of an
 * aligned copy. The tests then follow ownership by comparing data pointers, watching a weak owner
 * and letting storages leave scope while a view remains. The last test compares the debug text
 * with a string assembled from the same buffer.
 */
#include "spaces/storage.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::spaces {
namespace storage_test {

// Byte i holds i % 251, so the values run from 0 to 250 and start again. Because the period is not
// a power of two, byte 256 holds 5 rather than 0, and data shifted by 256 bytes would not compare
// equal.
std::vector<std::byte> iota_bytes(std::size_t n) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(i % 251);
  return out;
}

// The address is tested as an integer, so only the position in memory matters and nothing is read
// through the pointer.
bool is_aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % kStorageAlignment == 0;
}

TEST(AlignedStorage, CopiesStartOnA64ByteBoundaryAfterZeroPadding) {
  // Many allocations of varied sizes so that some land off the boundary.
  std::vector<Storage> keep;
  // The sizes include empty data and the values on both sides of 64, where a mistake in rounding
  // or padding would show.
  for (std::size_t n : {0u, 1u, 3u, 63u, 64u, 65u, 1000u, 4097u}) {
    for (int round = 0; round < 8; ++round) {
      auto src = iota_bytes(n);
      Storage s = storage_copy_aligned(src);
      ASSERT_EQ(s.kind(), Storage::Kind::Aligned);
      const AlignedBytes& a = *s.aligned_bytes();
      EXPECT_TRUE(is_aligned(storage_bytes(s).data())) << n;
      // The 63 spare bytes are enough for any start address: an offset of at most 63 still leaves
      // room for all n data bytes.
      EXPECT_EQ(a.buf().size(), n + 63);
      EXPECT_LT(a.offset(), 64u);
      EXPECT_EQ(a.len(), n);
      for (std::size_t i = 0; i < a.offset(); ++i) EXPECT_EQ(a.buf()[i], std::byte{0});
      // The copy's buffer is not zero-filled first; the padding after the
      // data still is (the debug rendering reads it).
      for (std::size_t i = a.offset() + n; i < a.buf().size(); ++i) EXPECT_EQ(a.buf()[i], std::byte{0}) << n;
      EXPECT_TRUE(std::equal(src.begin(), src.end(), storage_bytes(s).begin(),
                             storage_bytes(s).end()));
      // Holding on to each storage keeps its memory in use, so later rounds must get other
      // addresses.
      keep.push_back(std::move(s));
    }
  }
}

TEST(AlignedStorage, SizeThatCannotBePaddedIsRefusedNotWrapped) {
  // Adding 63 to SIZE_MAX - 10 would wrap round to 52, and a small buffer would then stand for a
  // huge length.
  EXPECT_THROW(AlignedBytes::zeroed(SIZE_MAX - 10), std::bad_alloc);
  EXPECT_THROW(AlignedBytes::for_overwrite(SIZE_MAX - 10), std::bad_alloc);
}

// zeroed is built on the allocation that is not zero-filled: its data must
// still be zero when the heap hands back memory that held other bytes.
TEST(AlignedStorage, ZeroedIsZeroOnReusedHeapMemory) {
  for (std::size_t n : {1u, 100u, 4096u}) {
    { AlignedBytes dirty = AlignedBytes::copy_of(iota_bytes(n)); }
    // The dirty buffer of the same size was freed at the end of its block, so the heap may hand
    // that memory out again here.
    const AlignedBytes zeroed = AlignedBytes::zeroed(n);
    EXPECT_TRUE(std::all_of(zeroed.buf().begin(), zeroed.buf().end(), [](std::byte b) { return b == std::byte{0}; }))
        << n;
  }
}

TEST(AdoptedStorage, VectorIsTakenOverWithoutCopy) {
  auto v = iota_bytes(100);
  // The pointer is read before the move, since v no longer owns the buffer afterwards.
  const std::byte* p = v.data();
  Storage s = Storage::adopt(std::move(v));
  EXPECT_EQ(s.kind(), Storage::Kind::Adopted);
  EXPECT_EQ(s.aligned_bytes(), nullptr);
  EXPECT_EQ(storage_bytes(s).data(), p);
  EXPECT_EQ(storage_bytes(s).size(), 100u);
}

TEST(AdoptedStorage, SharedBytesKeepTheirOwnerAliveAndAreNotCopied) {
  std::weak_ptr<const void> watch;
  const std::byte* slab_data = nullptr;
  std::optional<Storage> s;
  {
    auto message = base::SharedBytes::from_vector(iota_bytes(64));
    watch = message.owner();
    // The view starts at byte 16 of the message, so its first byte has the value 16.
    auto slab = message.subrange(16, 8);
    slab_data = slab.data();
    s = Storage::adopt(std::move(slab));
  }
  // Both message and slab are out of scope here, so s alone keeps the owner alive, and resetting
  // it below must end that.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(storage_bytes(*s).data(), slab_data);
  EXPECT_EQ(storage_bytes(*s).size(), 8u);
  EXPECT_EQ(storage_bytes(*s)[0], std::byte{16});
  s.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(StorageSharing, CopiesShareOneBufferAndSharedBytesKeepItAlive) {
  base::SharedBytes view;
  const std::byte* data = nullptr;
  {
    Storage a = storage_copy_aligned(iota_bytes(10));
    Storage b = a;
    EXPECT_TRUE(a.shares_buffer_with(b));
    EXPECT_EQ(a.use_count(), 2);
    // Equal contents do not count as sharing: this second copy has a buffer of its own.
    EXPECT_FALSE(a.shares_buffer_with(storage_copy_aligned(iota_bytes(10))));
    view = a.shared_bytes();
    data = storage_bytes(a).data();
  }
  // The storage is gone but the view still owns its buffer.
  EXPECT_EQ(view.data(), data);
  EXPECT_EQ(view, base::SharedBytes::copy_of(iota_bytes(10)));
}

TEST(StorageDebug, NamesKindAndFieldsInOrder) {
  std::vector<std::byte> v{std::byte{1}, std::byte{2}, std::byte{255}};
  EXPECT_EQ(debug_render(Storage::adopt(std::move(v))), "Storage(Adopted([1, 2, 255]))");

  Storage s = storage_copy_aligned(std::vector<std::byte>{std::byte{7}});
  // The padding before the data depends on the address the heap gave, so the expected text is
  // built from the real buffer and offset instead of a fixed string.
  const AlignedBytes& a = *s.aligned_bytes();
  std::string buf = "[";
  for (std::size_t i = 0; i < a.buf().size(); ++i) {
    buf += (i ? ", " : "");
    buf += std::to_string(static_cast<unsigned>(a.buf()[i]));
  }
  buf += "]";
  const std::string inner = "AlignedBytes { buf: " + buf + ", offset: " +
                            std::to_string(a.offset()) + ", len: 1 }";
  EXPECT_EQ(debug_render(a), inner);
  EXPECT_EQ(debug_render(s), "Storage(Aligned(" + inner + "))");
}

}  // namespace storage_test
}  // namespace tavrel::spaces
