// Building a native tensor from bytes, a shape and a dtype name, with the
// Python errors of the `Tensor` constructor; shared by the constructor, the
// value codecs and the client bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/dtype.h"
#include "spaces/tensor.h"

namespace tavrel::python {

inline constexpr std::string_view kNotTensorBytesText = "expected a Tensor, bytes-like object, or value with tobytes()";

// The DType named exactly `name` ("float32"; no case folding), or ValueError
// "unsupported tensor dtype {name}".
PyResult<spaces::DType> dtype_from_name(std::string_view name);

// A tensor over a copy of `bytes`, or:
//   ValueError "unsupported tensor dtype {name}";
//   ValueError "tensor byte length mismatch: expected {n} bytes for shape
//     {shape} and dtype {name}, got {m}" ({shape} as "[2, 3]");
//   OverflowError "tensor element count overflow";
//   ValueError with the tensor error's text for the rest ("negative
//     dimension -2 in shape").
PyResult<spaces::Tensor> build_tensor(std::span<const std::byte> bytes, std::vector<std::int64_t> shape,
                                      std::string_view dtype_name);

// build_tensor, wrapped in a new Tensor; `data` is released either way.
PyResult<PyRef> py_tensor_from_bytes(std::vector<std::byte> data, std::vector<std::int64_t> shape,
                                     std::string_view dtype_name);

// "[2, 3]", "[]": the shape as Tensor.__repr__ and the errors show it.
std::string shape_text(std::span<const std::int64_t> shape);

// The element bytes of the constructor's `buffer`: a bytes object in place;
// an object with the buffer protocol (bytearray, memoryview, a NumPy array
// of any element type) as its raw bytes in C order, in place when they lie
// that way, each item reversed when its format marks the other byte order
// (a big-endian ">f4" array on this little-endian machine), and ValueError
// "cannot read a buffer of format '{format}': its byte order is not this
// machine's and its items are not single numbers" for structures or complex
// numbers of the other order; else the object as a sequence of byte values (a str refused;
// any other sequence item by item, each an integer 0..255 through the index
// protocol); else, that error discarded, the result of its tobytes()
// converted the same way. An object without tobytes gives
// TypeError kNotTensorBytesText. `hold` keeps alive what the view points into.
PyResult<std::span<const std::byte>> tensor_bytes_from_object(PyObject* buffer, PyRef& hold,
                                                              std::vector<std::byte>& storage);

}  // namespace tavrel::python
