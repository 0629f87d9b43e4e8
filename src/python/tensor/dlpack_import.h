// Reading a DLPack tensor descriptor into a native tensor: pure C++, the
// capsule handling around it is in dlpack_exchange.h.
//
// The elements are always copied into fresh storage: one straight copy when
// the source is C-ordered (no strides, or strides equal to the C-order ones),
// a gather over the signed element strides otherwise.
#pragma once

#include <expected>
#include <string>

#include "python/tensor/dlpack.h"
#include "spaces/dtype.h"
#include "spaces/tensor.h"

namespace tavrel::python {

// The DType of a DLPack element type: kDLBool 8 bits, kDLUInt and kDLInt
// 8/16/32/64, kDLFloat 16/32/64, lanes 1; Invalid for anything else.
spaces::DType dtype_from_dlpack(DLDataType type);
// The DLPack element type of a DType (lanes 1).
DLDataType dlpack_from_dtype(spaces::DType dtype);

// A copy of the described elements, or the ValueError text, checked in
// this order:
//   "only CPU DLPack tensors are supported, got device type {device_type}"
//   "unsupported DLPack dtype (code={code}, bits={bits}, lanes={lanes})"
//   "DLPack tensor has negative ndim", "DLPack tensor has a null shape"
//   "DLPack tensor has a negative dimension"
//   "DLPack tensor size overflows 64 bits" (element count, byte size or any
//   element offset); then, unless there are no elements (data, strides and
//   byte offset are then not read), "DLPack tensor has null data".
std::expected<spaces::Tensor, std::string> import_dltensor(const DLTensor& source);

}  // namespace tavrel::python
