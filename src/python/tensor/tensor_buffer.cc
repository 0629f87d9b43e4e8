/*
 * Lends a tensor's memory to Python without copying it, and builds the NumPy conversion on top of
 * that loan. acquire_buffer makes its refusals first, then fills the view and hands it a heap
 * holder, which tensor_releasebuffer later deletes. array_body reaches the same path through a
 * memoryview, so its limits on element types apply to NumPy too.
 */
#include "python/tensor/tensor_buffer.h"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "python/core/arg_convert.h"
#include "python/core/py_entry.h"
#include "python/core/py_ref.h"
#include "python/tensor/tensor_object.h"

namespace tavrel::python {
namespace {

// What one exported view points into; lives from acquire to release.
struct BufferHolder {
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
  std::array<char, 2> format{};
};

// The struct module's code of each element type.
char buffer_format(spaces::DType dtype) {
  using spaces::DType;
  switch (dtype) {
    case DType::Bool: return '?';
    case DType::Uint8: return 'B';
    case DType::Uint16: return 'H';
    case DType::Uint32: return 'I';
    case DType::Uint64: return 'Q';
    case DType::Int8: return 'b';
    case DType::Int16: return 'h';
    case DType::Int32: return 'i';
    // 'q' and not 'l', since a native long has 4 bytes on some platforms.
    case DType::Int64: return 'q';
    case DType::Float16: return 'e';
    case DType::Float32: return 'f';
    case DType::Float64: return 'd';
    // The zero code makes acquire_buffer refuse the export; an element type without a case above
    // ends up here.
    default: return '\0';
  }
}

// A zero-byte tensor over a storage without data still needs a non-null buf.
const std::byte kNoElements{};

int acquire_buffer(PyObject* self, Py_buffer* view, int flags) {
  if (view == nullptr) {
    raise(PyExc_BufferError, "view is null");
    return -1;
  }
  // A failed request must leave obj null, so it is cleared ahead of the first refusal that has a
  // view to write to.
  view->obj = nullptr;
  const spaces::Tensor& tensor = tensor_of(self);
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    raise(PyExc_BufferError, "Tensor buffer is read-only");
    return -1;
  }
  const char format = buffer_format(tensor.dtype());
  if (format == '\0') {
    raise(PyExc_BufferError,
          fmt::format("dtype {} does not support the buffer protocol", spaces::dtype_text_name(tensor.dtype())));
    return -1;
  }
  // PyBUF_STRIDES contains the PyBUF_ND bit, so the whole mask is compared; a mere nonzero test
  // would take a plain PyBUF_ND request for a strided one.
  const bool strides_requested = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
  if (!spaces::tensor_is_contiguous(tensor) && !strides_requested) {
    raise(PyExc_BufferError, "tensor is not C-contiguous; the buffer request requires strides");
    return -1;
  }
  auto byte_strides = tensor_byte_strides(tensor);
  if (!byte_strides) {
    raise(PyExc_BufferError, kByteStridesOverflowText);
    return -1;
  }
  auto holder = std::make_unique<BufferHolder>();
  holder->shape.assign(tensor.shape().begin(), tensor.shape().end());
  holder->strides.assign(byte_strides->begin(), byte_strides->end());
  // When no format was asked for, the array stays zeroed, and its first character then gives the
  // null view->format below.
  if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT) holder->format = {format, '\0'};

  const std::byte* data = spaces::storage_bytes(tensor.storage()).data();
  // The offset is added only to real storage, never to a null pointer.
  const std::byte* first = data == nullptr ? &kNoElements : data + tensor.byte_offset();
  const bool nd = (flags & PyBUF_ND) == PyBUF_ND;
  view->buf = const_cast<std::byte*>(first);
  view->len = static_cast<Py_ssize_t>(spaces::tensor_nbytes(tensor));
  view->readonly = 1;
  view->itemsize = static_cast<Py_ssize_t>(spaces::element_size(tensor.dtype()));
  view->format = holder->format[0] != '\0' ? holder->format.data() : nullptr;
  // A request without PyBUF_ND also lacks strides, so only contiguous tensors get this far with
  // one. They are shown as a single run of len bytes: ndim 1 and no shape.
  view->ndim = nd ? static_cast<int>(tensor.rank()) : 1;
  view->shape = nd ? holder->shape.data() : nullptr;
  view->strides = strides_requested ? holder->strides.data() : nullptr;
  view->suboffsets = nullptr;
  // The view owns the holder from here on. The shape, strides and format pointers set above stay
  // valid because release() moves nothing.
  view->internal = holder.release();
  // This reference keeps the tensor's memory alive for the view; PyBuffer_Release drops it.
  view->obj = Py_NewRef(self);
  return 0;
}

// The order fixes the indices array_body reads: 0 is dtype, 1 is copy.
constexpr std::array<std::string_view, 2> kArrayParams{"dtype", "copy"};
constexpr Signature kArraySignature{"Tensor.__array__", kArrayParams, 0, {}};

PyObject* array_body(PyObject* self, const BoundArgs& args) {
  PyObject* dtype = args.unless_none(0);
  // Three states: unset goes to numpy.asarray with no copy keyword, while a given True or False
  // goes to numpy.array with it.
  std::optional<bool> copy;
  if (PyObject* value = args.unless_none(1)) {
    auto flag = convert_param(value, "copy", convert_bool);
    if (!flag) return nullptr;
    copy = *flag;
  }
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  // The resulting array, when it shares the memory, holds this view, and the view holds the
  // tensor, so the tensor outlives both.
  PyRef view = PyRef::steal(PyMemoryView_FromObject(self));
  if (!view) return nullptr;
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs) return nullptr;
  if (dtype != nullptr && PyDict_SetItemString(kwargs.get(), "dtype", dtype) != 0) return nullptr;
  if (copy && PyDict_SetItemString(kwargs.get(), "copy", *copy ? Py_True : Py_False) != 0) return nullptr;
  PyRef function = PyRef::steal(PyObject_GetAttrString(numpy.get(), copy ? "array" : "asarray"));
  if (!function) return nullptr;
  PyRef positional = PyRef::steal(PyTuple_Pack(1, view.get()));
  if (!positional) return nullptr;
  return PyObject_Call(function.get(), positional.get(), kwargs.get());
}

}  // namespace

// A C-order float32 tensor of shape [2, 3] has element strides 3 and 1, which become 12 and 4
// bytes.
std::optional<std::vector<std::int64_t>> tensor_byte_strides(const spaces::Tensor& tensor) {
  auto strides = spaces::tensor_strides(tensor);
  if (!strides) return std::nullopt;
  const auto item = static_cast<std::int64_t>(spaces::element_size(tensor.dtype()));
  for (std::int64_t& stride : *strides) {
    if (__builtin_mul_overflow(stride, item, &stride)) return std::nullopt;
  }
  return std::move(*strides);
}

int tensor_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> int { return acquire_buffer(self, view, flags); });
}

void tensor_releasebuffer(PyObject* self, Py_buffer* view) {
  // Release cannot fail towards its caller: a failure would go to the
  // unraisable hook with the object. Freeing the holder cannot fail.
  (void)self;
  // The type must match what acquire_buffer stored in internal; the view's shape, strides and
  // format pointers dangle after this.
  delete static_cast<BufferHolder*>(view->internal);
  view->internal = nullptr;
}

PyObject* tensor_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kArraySignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [self](const BoundArgs& bound) { return array_body(self, bound); });
}

}  // namespace tavrel::python
