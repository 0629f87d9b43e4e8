/*
 * Turns a rendered Python frame into PNG bytes, or into an empty optional when there is no picture
 * to encode. frame_to_png obtains an array, casts it to uint8 and reads its shape and bytes
 * separately; the shape alone decides colour type and axis order, and the byte count must agree
 * with it before encoding. Python objects are used throughout, so the caller must hold the GIL.
 */
#include "python/server/render_frame.h"

#include <fmt/format.h>

#include <limits>

#include "base/png_encoder.h"
#include "python/core/arg_convert.h"
#include "python/core/py_attr.h"
#include "python/tensor/tensor_build.h"

namespace tavrel::python {
namespace {

using Frame = std::optional<std::vector<std::uint8_t>>;

PyResult<std::vector<std::uint64_t>> frame_shape(PyObject* array) {
  PyRef shape = PyRef::steal(PyObject_GetAttr(array, interned<"shape">()));
  if (!shape) return py_error();
  auto dims = convert_int64_list(shape.get());
  if (!dims) return py_error();
  std::vector<std::uint64_t> out;
  for (const std::int64_t dim : *dims) {
    // Refused before the unsigned cast, which would turn -1 into 18446744073709551615.
    if (dim < 0) return raise(PyExc_ValueError, fmt::format("negative render frame dimension: {}", dim));
    out.push_back(static_cast<std::uint64_t>(dim));
  }
  return out;
}

// NumPy's tobytes writes the elements in row-major order even for a strided or Fortran-ordered
// array, so the result can be indexed by shape alone.
PyResult<std::vector<std::uint8_t>> frame_bytes(PyObject* array) {
  auto bytes = call_method(array, interned<"tobytes">());
  if (!bytes) return py_error();
  if (PyBytes_Check(bytes->get()) || PyByteArray_Check(bytes->get())) {
    const char* data = PyBytes_Check(bytes->get()) ? PyBytes_AS_STRING(bytes->get()) : PyByteArray_AS_STRING(bytes->get());
    const Py_ssize_t size = PyBytes_Check(bytes->get()) ? PyBytes_GET_SIZE(bytes->get()) : PyByteArray_GET_SIZE(bytes->get());
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(begin, begin + size);
  }
  // A tobytes that returns neither bytes nor bytearray is read as a list of integers, each of
  // which must fit a byte.
  auto values = convert_int64_list(bytes->get());
  if (!values) return py_error();
  std::vector<std::uint8_t> out;
  out.reserve(values->size());
  for (const std::int64_t value : *values) {
    if (value < 0 || value > 255) return raise(PyExc_ValueError, "render frame bytes must be integers from 0 to 255");
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

struct FrameLayout {
  base::PngColor color;
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  bool channels_first = false;
};

std::optional<FrameLayout> layout_of(const std::vector<std::uint64_t>& shape) {
  if (shape.size() == 2) return FrameLayout{base::PngColor::Grey, shape[0], shape[1], false};
  if (shape.size() != 3) return std::nullopt;
  // The trailing axis is tested first and wins when both fit: (3, 64, 3) is read as height 3 and
  // width 64, while (3, 64, 64) is a channels-first 64 by 64 image.
  if (shape[2] == 3) return FrameLayout{base::PngColor::Rgb, shape[0], shape[1], false};
  if (shape[2] == 4) return FrameLayout{base::PngColor::Rgba, shape[0], shape[1], false};
  if (shape[0] == 3) return FrameLayout{base::PngColor::Rgb, shape[1], shape[2], true};
  if (shape[0] == 4) return FrameLayout{base::PngColor::Rgba, shape[1], shape[2], true};
  return std::nullopt;
}

}  // namespace

// Interleaves the planes. With 3 channels and 2 pixels, the byte at index 2 (channel 1, pixel 0)
// moves to index 1. The size must be a multiple of channels, which must not be zero.
std::vector<std::uint8_t> channels_first_to_last(const std::vector<std::uint8_t>& planes, std::size_t channels) {
  std::vector<std::uint8_t> out(planes.size());
  const std::size_t pixels = planes.size() / channels;
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t p = 0; p < pixels; ++p) out[p * channels + c] = planes[c * pixels + p];
  }
  return out;
}

PyResult<Frame> frame_to_png(PyObject* frame) {
  if (frame == Py_None) return Frame();
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return py_error();
  PyRef array;
  auto has_tobytes = lookup_attr(frame, interned<"tobytes">());
  if (!has_tobytes) return py_error();
  // An object needs both attributes to be used as it is; others, such as nested lists, go through
  // numpy.array.
  auto has_shape = *has_tobytes ? lookup_attr(frame, interned<"shape">()) : PyResult<PyRef>(PyRef());
  if (!has_shape) return py_error();
  if (*has_tobytes && *has_shape) {
    array = PyRef::borrow(frame);
  } else {
    auto made = call_method(numpy.get(), interned<"array">(), {frame});
    if (!made) return py_error();
    array = std::move(*made);
  }
  PyRef type_name = PyRef::steal(PyUnicode_FromString("uint8"));
  if (!type_name) return py_error();
  // The cast does not rescale: a float value of 0.5 becomes 0.
  auto cast = call_method(array.get(), interned<"astype">(), {type_name.get()});
  if (!cast) return py_error();
  auto shape = frame_shape(cast->get());
  if (!shape) return py_error();
  auto bytes = frame_bytes(cast->get());
  if (!bytes) return py_error();
  const auto layout = layout_of(*shape);
  // An unsupported shape yields no frame instead of an error. Past this point the shape has two or
  // three entries, which the indexing below relies on.
  if (!layout) return Frame();
  for (const std::uint64_t dim : *shape) {
    // Guards the narrowing casts in the encode call, where a width of 4294967296 would become 0.
    if (dim > std::numeric_limits<std::uint32_t>::max()) {
      return raise(PyExc_ValueError, fmt::format("render frame dimension {} does not fit 32 bits", dim));
    }
  }
  // Every dimension fits 32 bits, so the product of three fits 64.
  const std::uint64_t needed = (*shape)[0] * (*shape)[1] * (shape->size() == 3 ? (*shape)[2] : 1);
  // A 48 by 64 RGB frame, for example, needs 9216 bytes.
  if (bytes->size() != needed) {
    std::vector<std::int64_t> dims(shape->begin(), shape->end());
    return raise(PyExc_ValueError, fmt::format("render frame has {} bytes, its shape {} needs {}", bytes->size(),
                                               shape_text(dims), needed));
  }
  // The enumerator's numeric value serves as the channel count, so it has to be 3 for Rgb and 4
  // for Rgba.
  if (layout->channels_first) *bytes = channels_first_to_last(*bytes, static_cast<std::size_t>(layout->color));
  auto png = base::encode_png8(*bytes, static_cast<std::uint32_t>(layout->width),
                               static_cast<std::uint32_t>(layout->height), layout->color);
  if (!png) return raise(PyExc_RuntimeError, png.error());
  return Frame(std::move(*png));
}

}  // namespace tavrel::python
