// Hooks over the command line's Python stream writer.
#include <array>

#include "python/cli/py_stream_writer.h"
#include "python/core/arg_convert.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/testing/hooks_module.h"

namespace tavrel::python::testing {
namespace {

// Success as None, an I/O error as its message.
PyObject* stream_outcome(const std::expected<void, cli::IoError>& outcome) {
  // Py_RETURN_NONE and the release() below both hand the caller a new reference, so either result
  // can be returned straight to the interpreter. An I/O error comes back as an ordinary str rather
  // than an exception, which lets a test compare the message directly.
  if (outcome) Py_RETURN_NONE;
  auto text = str_from_utf8(outcome.error().message);
  return text ? text->release() : nullptr;
}

// stream_write(stream, data): py_stream_write of the bytes over a writer of `stream`.
constexpr std::array<std::string_view, 2> kStreamWriteParams{"stream", "data"};
// The parameter order fixes the slots the body reads: bound[0] is stream and bound[1] is data.
constexpr Signature kStreamWriteSignature{"stream_write", kStreamWriteParams, 2, {}};

PyObject* hook_stream_write(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kStreamWriteSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            // This check has to come before the PyBytes_AS_STRING and
                            // PyBytes_GET_SIZE macros below, which do no type checking of their
                            // own.
                            if (!PyBytes_Check(bound[1])) {
                              PyErr_SetString(PyExc_TypeError, "data must be bytes");
                              return nullptr;
                            }
                            const PyStreamWriter writer(PyRef::borrow(bound[0]));
                            // The view points into the bytes object's own buffer and carries an
                            // explicit length, so embedded zero bytes are written too; b"a\0b"
                            // gives a view of 3. The caller's arguments keep that object alive for
                            // the duration of the call.
                            return stream_outcome(py_stream_write(
                                writer, std::string_view(PyBytes_AS_STRING(bound[1]),
                                                         static_cast<std::size_t>(PyBytes_GET_SIZE(bound[1])))));
                          });
}

// stream_flush(stream): py_stream_flush over a writer of `stream`.
PyObject* hook_stream_flush(PyObject*, PyObject* stream) {
  // METH_O passes the single argument directly, so no signature binding is needed here, unlike in
  // stream_write.
  const PyStreamWriter writer(PyRef::borrow(stream));
  return stream_outcome(py_stream_flush(writer));
}

PyMethodDef kCliHooks[] = {
    {"stream_write", as_py_cfunction<hook_stream_write>(), METH_FASTCALL | METH_KEYWORDS,
     "stream_write(stream, data)\n--\n\n"},
    {"stream_flush", hook_stream_flush, METH_O, "stream_flush(stream)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> cli_hook_definitions() { return kCliHooks; }

}  // namespace tavrel::python::testing
