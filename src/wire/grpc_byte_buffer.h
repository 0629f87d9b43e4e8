// Moving message bytes between gRPC C++ buffers and this project's codec
// without copying where the layout allows it.
#pragma once

#include <cstddef>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "base/shared_bytes.h"
#include "wire/grpc_status.h"
#include "wire/message_limits.h"
#include "wire/proto_message.h"

namespace tavrel::wire {

// The bytes of `buffer`. A buffer of one slice is shared, not copied: the
// result keeps that slice alive. Several slices are joined into one copy.
base::SharedBytes shared_bytes_of(grpc::ByteBuffer& buffer);

// A buffer that takes `bytes` over without copying them.
grpc::ByteBuffer byte_buffer_of(std::vector<std::byte>&& bytes);

// A buffer of several slices holding `encoding` without copying it: the
// pieces of its buffer between the external payloads, and each payload as a
// slice of its own that keeps the payload's owner (a tensor's storage, a
// received buffer) alive for as long as gRPC holds the slice, which may be
// after the write has completed.
grpc::ByteBuffer byte_buffer_of(proto::SegmentedEncoding&& encoding);

// The buffer a call writes for `message` (a request or a reply), or the
// encoded-length status when the encoding exceeds `limits`. Large shared
// payloads (leaf slabs) go as slices of their own, not copied into the
// message buffer; the bytes on the wire are the same.
template <class T>
GrpcResult<grpc::ByteBuffer> message_buffer_within(const T& message, const MessageLimits& limits) {
  auto encoding = proto::encode_segmented(message);
  if (!limits.encoding_allows(encoding.size)) {
    return std::unexpected(encoded_message_too_large_status(encoding.size, *limits.max_encoding));
  }
  return byte_buffer_of(std::move(encoding));
}

}  // namespace tavrel::wire
