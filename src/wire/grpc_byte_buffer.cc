// ByteBuffer <-> SharedBytes conversions.
#include "wire/grpc_byte_buffer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <grpcpp/support/slice.h>

#include "base/buffer_for_overwrite.h"
#include "base/gather_copy.h"

namespace tavrel::wire {

namespace {

// A gathered message is placed so that the payload of its dominant field
// (the large leaf slab of a big reply) starts on this boundary: typed lanes
// can then view it in place instead of being copied once more to be aligned.
constexpr std::size_t kPayloadPlacement = 64;

// Where the payload of the message's dominant field begins, as a guess from
// its first bytes: follows length-delimited fields that hold at least half
// of the message from the top level down, and gives the innermost one's
// payload offset. Only the placement depends on it, never the bytes or the
// decoding, so a wrong guess costs only the alignment. Nullopt when there is
// no such field in `head`.
std::optional<std::size_t> dominant_payload_offset(std::span<const std::byte> head, std::size_t total) {
  std::size_t pos = 0;
  std::size_t end = total;
  std::optional<std::size_t> found;
  auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && pos < head.size(); shift += 7) {
      const auto byte = static_cast<std::uint8_t>(head[pos++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  while (pos < end) {
    std::uint64_t key = 0;
    if (!varint(key) || (key >> 3) == 0) return found;
    std::uint64_t skip = 0;
    switch (key & 7) {
      case 0:
        if (!varint(skip)) return found;
        skip = 0;
        break;
      case 1:
        skip = 8;
        break;
      case 5:
        skip = 4;
        break;
      case 2:
        if (!varint(skip) || skip > end - std::min(pos, end)) return found;
        if (skip >= total / 2) {
          found = pos;
          end = pos + skip;
          continue;
        }
        break;
      default:
        return found;
    }
    pos += skip;
  }
  return found;
}

// The first bytes of the message across its first slices.
std::span<const std::byte> message_head(const std::vector<grpc::Slice>& slices,
                                        std::array<std::byte, 256>& room) {
  std::size_t filled = 0;
  for (const auto& slice : slices) {
    const std::size_t n = std::min(slice.size(), room.size() - filled);
    if (n != 0) std::memcpy(room.data() + filled, slice.begin(), n);
    filled += n;
    if (filled == room.size()) break;
  }
  return {room.data(), filled};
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
  std::array<std::byte, 256> head_room;
  const auto target = dominant_payload_offset(message_head(slices, head_room), total);
  // Not zero-filled: the gather writes every byte; a large message lands in
  // huge pages, usually the ones the previous large message was gathered
  // into.
  auto joined = base::buffer_for_overwrite(target ? total + kPayloadPlacement : total);
  std::size_t shift = 0;
  if (target) {
    const auto at = reinterpret_cast<std::uintptr_t>(joined.get()) + *target;
    shift = (kPayloadPlacement - at % kPayloadPlacement) % kPayloadPlacement;
  }
  std::byte* const data = joined.get() + shift;
  std::vector<std::span<const std::byte>> pieces;
  pieces.reserve(slices.size());
  for (const auto& slice : slices) pieces.emplace_back(reinterpret_cast<const std::byte*>(slice.begin()), slice.size());
  base::gather_copy(pieces, data);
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
