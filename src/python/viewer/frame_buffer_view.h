// FrameBufferView: a frame handed in through the buffer protocol (bytes, a
// memoryview, a NumPy array), as PyViewer.feed_frame and
// PyVideoWriter.write_frame read it.
//
// Items must be single unsigned bytes. A buffer of one dimension (or none)
// is a frame of any length, as bytes are; a buffer of more dimensions must
// have the frame's own shape, height × width × channels (or height × width
// for one channel), so an array whose byte count fits another shape is
// refused instead of read scrambled. Strided buffers are read in C order.
//
// Held and released with the interpreter lock; one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

class FrameBufferView {
 public:
  FrameBufferView() = default;
  FrameBufferView(const FrameBufferView&) = delete;
  FrameBufferView& operator=(const FrameBufferView&) = delete;
  ~FrameBufferView() { release(); }

  // Takes a view of `buf`. TypeError for an object without the buffer
  // protocol, and "buf must be a buffer of unsigned bytes, got format '{}'"
  // for other items.
  PyResult<void> acquire(PyObject* buf);

  // ValueError "buf has shape (…) but (h, w, c) is wanted (height, width,
  // channels)" when a buffer of more than one dimension does not have the
  // frame's shape.
  PyResult<void> check_shape(std::uint32_t width, std::uint32_t height, std::uint32_t channels) const;

  // The bytes in C order: the exporter's own memory when it is C-contiguous
  // (valid while the view is held), otherwise a copy made into `scratch`.
  PyResult<std::span<const std::uint8_t>> c_order(std::vector<std::uint8_t>& scratch) const;

  // The bytes in C order, one new copy.
  PyResult<std::vector<std::uint8_t>> copy_c_order() const;

  void release();

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace tavrel::python
