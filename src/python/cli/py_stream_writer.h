// PyStreamWriter: the command line's output over a Python text stream (the
// `sys.stdout` or `sys.stderr` object a run_cli call started with), so that
// output redirected or captured inside Python receives it.
//
// The writer holds one strong reference to the stream and is not tied to the
// interpreter lock: each operation takes the lock itself, from whatever
// runtime thread the command line writes on. It asks nothing of the stream
// but `write(str)` and `flush()`.
#pragma once

#include <expected>
#include <string_view>

#include "cli/output_stream.h"
#include "python/core/py_ref.h"

namespace tavrel::python {

class PyStreamWriter final : public cli::OutputStream {
 public:
  // Takes over a reference to the stream (made with the lock held).
  explicit PyStreamWriter(PyRef stream) : stream_(std::move(stream)) {}

  std::expected<void, cli::IoError> write_all(std::string_view bytes) override;
  std::expected<void, cli::IoError> flush() override;

  PyObject* stream() const { return stream_.get(); }

 private:
  PyRef stream_;
};

// Writes the whole chunk as one `write` call with its UTF-8 decoding (each
// maximal ill-formed subsequence becomes one U+FFFD; a character split across
// two chunks arrives as replacement characters). An empty chunk calls
// nothing. A raised exception is cleared and becomes the I/O error
// "{type}: {text}"; the return value of `write` is not looked at.
std::expected<void, cli::IoError> py_stream_write(const PyStreamWriter& writer, std::string_view bytes);

// Calls the stream's `flush()`; a raised exception as above.
std::expected<void, cli::IoError> py_stream_flush(const PyStreamWriter& writer);

}  // namespace tavrel::python
