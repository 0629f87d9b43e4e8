/*
 * Holds a Python buffer of unsigned bytes and reads it in C order. acquire must succeed before the
 * shape check and the reads, which use view_ directly; release ends the hold, and spans into the
 * buffer are invalid from then on.
 */
#include "python/viewer/frame_buffer_view.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace tavrel::python {
namespace {

std::string shape_text(const Py_ssize_t* dims, int count) {
  std::string out = "(";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + (count == 1 ? ",)" : ")");
}

}  // namespace

PyResult<void> FrameBufferView::acquire(PyObject* buf) {
  if (PyObject_GetBuffer(buf, &view_, PyBUF_RECORDS_RO) != 0) return py_error();
  held_ = true;
  const char* format = view_.format;
  // In the buffer protocol a null format stands for "B", so both forms are accepted.
  const bool unsigned_bytes = view_.itemsize == 1 && (format == nullptr || std::strcmp(format, "B") == 0);
  if (!unsigned_bytes) {
    // Copied before release(), because the format text belongs to the exporter's view.
    const std::string shown = format != nullptr ? format : "";
    release();
    return raise(PyExc_TypeError, fmt::format("buf must be a buffer of unsigned bytes, got format '{}'", shown));
  }
  return {};
}

PyResult<void> FrameBufferView::check_shape(std::uint32_t width, std::uint32_t height, std::uint32_t channels) const {
  // A flat buffer has no axes to compare, so it passes here whatever its length.
  if (view_.ndim <= 1) return {};
  const Py_ssize_t* dims = view_.shape;
  const auto is = [](Py_ssize_t dim, std::uint32_t wanted) {
    return dim >= 0 && static_cast<std::uint64_t>(dim) == wanted;
  };
  const bool matches = is(dims[0], height) && is(dims[1], width) &&
                       ((view_.ndim == 3 && is(dims[2], channels)) || (view_.ndim == 2 && channels == 1));
  if (matches) return {};
  return raise(PyExc_ValueError, fmt::format("buf has shape {} but ({}, {}, {}) is wanted (height, width, channels)",
                                             shape_text(dims, view_.ndim), height, width, channels));
}

PyResult<std::span<const std::uint8_t>> FrameBufferView::c_order(std::vector<std::uint8_t>& scratch) const {
  const auto* bytes = static_cast<const std::uint8_t*>(view_.buf);
  // A contiguous buffer is returned without a copy; otherwise the span points into scratch, which
  // the caller must then keep alive and unchanged.
  if (PyBuffer_IsContiguous(&view_, 'C')) return std::span(bytes, static_cast<std::size_t>(view_.len));
  scratch.resize(static_cast<std::size_t>(view_.len));
  if (PyBuffer_ToContiguous(scratch.data(), &view_, view_.len, 'C') != 0) return py_error();
  return std::span<const std::uint8_t>(scratch);
}

PyResult<std::vector<std::uint8_t>> FrameBufferView::copy_c_order() const {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(view_.len));
  if (PyBuffer_ToContiguous(bytes.data(), &view_, view_.len, 'C') != 0) return py_error();
  return bytes;
}

void FrameBufferView::release() {
  if (held_) {
    // Clearing the flag makes a second release() do nothing.
    held_ = false;
    PyBuffer_Release(&view_);
  }
}

}  // namespace tavrel::python
