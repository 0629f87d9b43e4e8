// A served environment's render frame as a PNG file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// None gives no frame. Otherwise the frame (an array, or anything
// numpy.array takes) is cast to uint8 without rescaling and laid out by its
// shape: (H, W) grey; (H, W, 3|4) RGB or RGBA; (3|4, H, W) the same
// channel-first, reordered; any other shape no frame. The PNG is 8-bit with
// fast compression and adaptive filtering. Errors: an import failure of
// NumPy; ValueError "render frame has {n} bytes, its shape {shape} needs
// {m}" or "render frame dimension {d} does not fit 32 bits" (nothing is read
// past the buffer); RuntimeError with the encoder's text (a zero side).
PyResult<std::optional<std::vector<std::uint8_t>>> frame_to_png(PyObject* frame);

// The channel-first bytes of C planes of `pixels` positions, channel-last.
std::vector<std::uint8_t> channels_first_to_last(const std::vector<std::uint8_t>& planes, std::size_t channels);

}  // namespace tavrel::python
