// A rendered frame, PNG bytes from the remote environment, as a uint8
// Tensor of rows top to bottom, channels interleaved:
//
//   8-bit gray                       (height, width)
//   8-bit RGB                        (height, width, 3)
//   8-bit RGBA                       (height, width, 4)
//   gray with alpha, any 16-bit one  (height, width, 4), as 8-bit RGBA
//
// A palette comes back as RGB (RGBA with a transparency chunk) and gray
// below 8 bits as 8-bit gray, as the image decoder reads them. The bytes
// come from a peer: the decoder refuses a header that claims more than its
// buffer limit before any pixel is allocated. Needs the lock.
#pragma once

#include <cstddef>
#include <span>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"

namespace tavrel::python {

// RuntimeError with the decoder's own text when the bytes do not decode.
PyResult<PyRef> frame_png_to_tensor(std::span<const std::byte> frame);

}  // namespace tavrel::python
