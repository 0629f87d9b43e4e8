// Moving message bytes between gRPC C++ buffers and this project's codec
// without copying where the layout allows it.
#pragma once

#include <cstddef>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "base/shared_bytes.h"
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

}  // namespace tavrel::wire
