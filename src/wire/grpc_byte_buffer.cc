// ByteBuffer <-> SharedBytes conversions.
#include "wire/grpc_byte_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <utility>

#include <grpcpp/support/slice.h>

namespace tavrel::wire {

namespace {

// Large messages are gathered into memory backed by transparent huge pages
// where the kernel offers them: a 64 MiB message then costs 32 page faults
// instead of 16384, which is most of what copying it into fresh memory costs.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct GatherFree {
  void operator()(std::byte* p) const noexcept { std::free(p); }
};

// Room for `size` bytes that are about to be overwritten whole: not
// zero-filled first, since every byte is written once by the gather.
std::unique_ptr<std::byte, GatherFree> gather_buffer(std::size_t size) {
  void* p = nullptr;
  if (size >= kHugePage) {
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
  }
  if (p == nullptr) p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<std::byte, GatherFree>(static_cast<std::byte*>(p));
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
  auto* data = joined.get();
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
