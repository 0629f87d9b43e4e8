// The Python class `ServeOptions` ("tavrel._tavrel.ServeOptions"): the serve
// settings of a server object, read-only after construction.
#pragma once

#include <optional>

#include "python/core/py_error.h"
#include "python/core/python_api.h"
#include "python/server/seconds_duration.h"
#include "wire/serve_options.h"

namespace tavrel::python {

struct PyServeOptionsObject {
  PyObject_HEAD
  // What the server runs with: the three timeouts as durations, the join
  // concurrency unset.
  wire::ServeOptions options;
  // The timeouts as given, for the getters (the durations above saturate).
  std::optional<SecondsDuration> idle_timeout;
  std::optional<SecondsDuration> drain_timeout;
  std::optional<SecondsDuration> close_timeout;
};

PyResult<PyTypeObject*> serve_options_type();

// The options of `object`: defaults for null or None, else its record; any
// other object raises TypeError "'{type}' object is not an instance of
// 'ServeOptions'".
PyResult<wire::ServeOptions> extract_serve_options(PyObject* object);

}  // namespace tavrel::python
