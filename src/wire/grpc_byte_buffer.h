// Moving message bytes between gRPC C++ buffers and this project's codec
// without copying where the layout allows it.
#pragma once

#include <cstddef>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "base/shared_bytes.h"

namespace tavrel::wire {

// The bytes of `buffer`. A buffer of one slice is shared, not copied: the
// result keeps that slice alive. Several slices are joined into one copy.
base::SharedBytes shared_bytes_of(grpc::ByteBuffer& buffer);

// A buffer that takes `bytes` over without copying them.
grpc::ByteBuffer byte_buffer_of(std::vector<std::byte>&& bytes);

}  // namespace tavrel::wire
