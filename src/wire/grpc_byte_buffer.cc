// ByteBuffer <-> SharedBytes conversions.
#include "wire/grpc_byte_buffer.h"

#include <cstring>
#include <memory>
#include <utility>

#include <grpcpp/support/slice.h>

namespace tavrel::wire {

base::SharedBytes shared_bytes_of(grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok() || slices.empty()) return {};
  if (slices.size() == 1) {
    auto slice = std::make_shared<grpc::Slice>(std::move(slices.front()));
    auto* data = reinterpret_cast<const std::byte*>(slice->begin());
    std::size_t size = slice->size();
    return base::SharedBytes(std::move(slice), data, size);
  }
  std::vector<std::byte> joined(buffer.Length());
  std::size_t at = 0;
  for (const auto& slice : slices) {
    if (slice.size() == 0) continue;
    std::memcpy(joined.data() + at, slice.begin(), slice.size());
    at += slice.size();
  }
  joined.resize(at);
  return base::SharedBytes::from_vector(std::move(joined));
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

}  // namespace tavrel::wire
