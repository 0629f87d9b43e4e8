// The Python class `PyVideoWriter`: records one camera's frames as AV1 video
// in an MP4 file through the recorder's encoder thread.
//
// The object holds its recorder behind one lock until the first finish().
// write_frame copies the frame while it holds the interpreter lock, then
// releases it for the wait on the lock and the recorder (which blocks while
// the recorder's queue is full); finish() releases it for the whole drain.
// Two threads writing to one object take turns on the lock.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

PyResult<PyTypeObject*> py_video_writer_type();

}  // namespace tavrel::python
