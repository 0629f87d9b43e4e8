/*
 * Turns the command line's writes and flushes into method calls on a Python stream object, the
 * overrides forwarding to free functions that hold the interpreter lock for the call and return a
 * raised exception as an error value.
 */
#include "python/cli/py_stream_writer.h"

#include <utility>

#include "python/core/captured_exception.h"
#include "python/core/gil.h"
#include "python/core/py_attr.h"

namespace tavrel::python {
namespace {

// The pending Python exception as the command line's I/O error. Needs the
// lock and an error set.
std::unexpected<cli::IoError> take_stream_error() {
  return std::unexpected(cli::IoError{CapturedException::fetch().text()});
}

}  // namespace

std::expected<void, cli::IoError> PyStreamWriter::write_all(std::string_view bytes) {
  return py_stream_write(*this, bytes);
}

std::expected<void, cli::IoError> PyStreamWriter::flush() { return py_stream_flush(*this); }

std::expected<void, cli::IoError> py_stream_write(const PyStreamWriter& writer, std::string_view bytes) {
  // Tested before the lock is requested, so an empty chunk never waits for it.
  if (bytes.empty()) return {};
  // Declared ahead of the references below, so they are dropped while the lock is still held.
  GilAcquire locked;
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
  if (!text) return take_stream_error();
  if (!call_method(writer.stream(), interned<"write">(), {text.get()})) return take_stream_error();
  return {};
}

std::expected<void, cli::IoError> py_stream_flush(const PyStreamWriter& writer) {
  GilAcquire locked;
  if (!call_method(writer.stream(), interned<"flush">())) return take_stream_error();
  return {};
}

}  // namespace tavrel::python
