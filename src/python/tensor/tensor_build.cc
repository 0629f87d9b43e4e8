#include "python/tensor/tensor_build.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <string_view>

#include "python/core/arg_convert.h"
#include "python/tensor/tensor_object.h"
#include "spaces/tensor_error.h"

namespace tavrel::python {
namespace {

constexpr std::string_view kByteRangeText = "out of range integral type conversion attempted";

// The object as a list of byte values (step 2.2 of the constructor).
PyResult<std::vector<std::byte>> byte_values(PyObject* object) {
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const std::byte*>(PyByteArray_AS_STRING(object));
    return std::vector<std::byte>(data, data + PyByteArray_GET_SIZE(object));
  }
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(object));
    return std::vector<std::byte>(data, data + PyBytes_GET_SIZE(object));
  }
  auto items = sequence_items(object);
  if (!items) return py_error();
  PyRef owned = PyRef::steal(*items);
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(owned.get());
  PyObject** item = PySequence_Fast_ITEMS(owned.get());
  std::vector<std::byte> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    auto value = convert_int64(item[i]);
    if (!value) return py_error();
    if (*value < 0 || *value > 255) return raise(PyExc_OverflowError, kByteRangeText);
    bytes.push_back(static_cast<std::byte>(*value));
  }
  return bytes;
}

// Whether a byte-order mark of a buffer format names the order this host
// does not use: '>' and '!' are big-endian, '<' little-endian; '@', '='
// and no mark are native.
bool is_foreign_order_mark(char mark) {
  if (mark == '>' || mark == '!') return std::endian::native == std::endian::little;
  if (mark == '<') return std::endian::native == std::endian::big;
  return false;
}

// How a buffer's items come into this host's order: as they lie, each item
// reversed (one number per item, marked with the other order), or not at
// all (a structure or a complex number holding numbers of the other order).
enum class ItemOrder { Native, Reversed, Foreign };

ItemOrder item_order(const Py_buffer& view) {
  if (view.format == nullptr) return ItemOrder::Native;
  const std::string_view format(view.format);
  const bool foreign = std::any_of(format.begin(), format.end(), is_foreign_order_mark);
  if (!foreign || view.itemsize <= 1) return ItemOrder::Native;
  const bool one_number = format.size() == 2 && is_foreign_order_mark(format.front()) &&
                          std::string_view("?bBhHiIlLqQnNefd").find(format.back()) != std::string_view::npos;
  return one_number ? ItemOrder::Reversed : ItemOrder::Foreign;
}

void reverse_items(std::span<std::byte> bytes, std::size_t item_size) {
  for (std::size_t at = 0; at + item_size <= bytes.size(); at += item_size) {
    std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + item_size));
  }
}

// The buffer's bytes in C order and in this host's byte order: in place when
// they already lie so, else copied into `storage` (gathered, then each item
// reversed when the format marks the other order). A buffer of structures
// or complex numbers in the other order is refused: its bytes cannot be
// put in order item by item.
PyResult<std::span<const std::byte>> native_buffer_bytes(const Py_buffer& view, std::vector<std::byte>& storage) {
  const ItemOrder order = item_order(view);
  if (order == ItemOrder::Foreign) {
    return raise(PyExc_ValueError,
                 fmt::format("cannot read a buffer of format '{}': its byte order is not this machine's and its "
                             "items are not single numbers",
                             view.format));
  }
  const bool contiguous = PyBuffer_IsContiguous(&view, 'C') != 0;
  if (order == ItemOrder::Native && contiguous) {
    return std::span(static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len));
  }
  storage.resize(static_cast<std::size_t>(view.len));
  if (PyBuffer_ToContiguous(storage.data(), &view, view.len, 'C') != 0) return py_error();
  if (order == ItemOrder::Reversed) reverse_items(storage, static_cast<std::size_t>(view.itemsize));
  return std::span<const std::byte>(storage);
}

}  // namespace

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

PyResult<spaces::DType> dtype_from_name(std::string_view name) {
  const spaces::DType dtype = spaces::parse_dtype(name);
  if (dtype == spaces::DType::Invalid) return raise(PyExc_ValueError, fmt::format("unsupported tensor dtype {}", name));
  return dtype;
}

PyResult<spaces::Tensor> build_tensor(std::span<const std::byte> bytes, std::vector<std::int64_t> shape,
                                      std::string_view dtype_name) {
  auto dtype = dtype_from_name(dtype_name);
  if (!dtype) return py_error();
  const std::string shown = shape_text(shape);
  auto tensor = spaces::tensor_from_bytes(bytes, std::move(shape), *dtype);
  if (tensor) return std::move(*tensor);
  const spaces::TensorError& error = tensor.error();
  if (const auto* mismatch = std::get_if<spaces::TensorError::ByteLengthMismatch>(&error.value)) {
    return raise(PyExc_ValueError,
                 fmt::format("tensor byte length mismatch: expected {} bytes for shape {} and dtype {}, got {}",
                             mismatch->expected, shown, dtype_name, mismatch->actual));
  }
  if (error.is<spaces::TensorError::Overflow>()) return raise(PyExc_OverflowError, "tensor element count overflow");
  return raise(PyExc_ValueError, spaces::fmt_tensor_error(error));
}

PyResult<PyRef> py_tensor_from_bytes(std::vector<std::byte> data, std::vector<std::int64_t> shape,
                                     std::string_view dtype_name) {
  auto tensor = build_tensor(data, std::move(shape), dtype_name);
  data = {};
  if (!tensor) return py_error();
  return py_tensor_new(std::move(*tensor));
}

PyResult<std::span<const std::byte>> tensor_bytes_from_object(PyObject* buffer, PyRef& hold,
                                                              std::vector<std::byte>& storage) {
  if (PyBytes_Check(buffer)) {
    return std::span(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(buffer)),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(buffer)));
  }
  // Anything that exports a buffer (bytearray, memoryview, a NumPy array of
  // any element type) gives its raw bytes in C order, in place when they
  // lie that way: reading it as a sequence of byte values would take one
  // Python object per element, and misread every element wider than a byte.
  // A big-endian array's items are put in this machine's order, so the
  // tensor holds the array's own values rather than their bytes misread.
  if (PyObject_CheckBuffer(buffer)) {
    hold = PyRef::steal(PyMemoryView_FromObject(buffer));
    if (!hold) return py_error();
    return native_buffer_bytes(*PyMemoryView_GET_BUFFER(hold.get()), storage);
  }
  if (auto values = byte_values(buffer)) {
    storage = std::move(*values);
    return std::span<const std::byte>(storage);
  }
  PyErr_Clear();
  PyRef method = PyRef::steal(PyObject_GetAttrString(buffer, "tobytes"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_error();
    PyErr_Clear();
    return raise(PyExc_TypeError, kNotTensorBytesText);
  }
  hold = PyRef::steal(PyObject_CallNoArgs(method.get()));
  if (!hold) return py_error();
  if (PyBytes_Check(hold.get())) {
    return std::span(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(hold.get())),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(hold.get())));
  }
  auto values = byte_values(hold.get());
  if (!values) return py_error();
  storage = std::move(*values);
  return std::span<const std::byte>(storage);
}

}  // namespace tavrel::python
