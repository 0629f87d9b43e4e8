// Tensors that already lie end to end in memory: the lanes of one batch
// buffer a backend filled, or of one slab received and decoded into views.
// Their bytes can be used as one range (a slab to send, a batch to hand
// out) without copying them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/shared_bytes.h"
#include "spaces/dtype.h"
#include "spaces/tensor.h"

namespace tavrel::spaces {

// The bytes of `tensors` as one range, when there are at least two, each is
// C-contiguous of exactly `dtype` and `shape` with a nonzero size, and each
// begins where the one before it ends. The range keeps the owners of all of
// them alive; nothing is copied. Nullopt for any other layout.
std::optional<base::SharedBytes> adjacent_tensor_bytes(std::span<const Tensor* const> tensors, DType dtype,
                                                       std::span<const std::int64_t> shape);

}  // namespace tavrel::spaces
