#include "python/cli/run_cli_function.h"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "cli/cli_main.h"
#include "python/cli/py_stream_writer.h"
#include "python/core/arg_convert.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_attr.h"
#include "python/core/py_entry.h"

namespace tavrel::python {
namespace {

constexpr std::array<std::string_view, 1> kRunCliParams{"args"};
constexpr Signature kRunCliSignature{"run_cli", kRunCliParams, 1, {}};

// The command line's work is files, the credential store and a few HTTP
// transfers: two executor threads and a small blocking pool are plenty.
constexpr std::size_t kCliWorkerThreads = 2;
constexpr std::size_t kCliBlockingThreads = 4;

// What the run came to, held while the lock is released: an exit status, or
// the text of the RuntimeError to raise.
using CliOutcome = std::expected<int, std::string>;

CliOutcome run_on_own_runtime(std::vector<std::string> words, PyStreamWriter& out, PyStreamWriter& err,
                              bool out_is_terminal, bool err_is_terminal) {
  auto runtime = base::Runtime::create(
      {.name_prefix = "tavrel-cli", .worker_threads = kCliWorkerThreads, .blocking_threads = kCliBlockingThreads});
  if (!runtime) return std::unexpected(runtime.error().message());
  base::Runtime& rt = **runtime;
  auto ran = rt.block_on(cli::cli_main(rt, std::move(words), out, err, out_is_terminal, err_is_terminal));
  rt.shutdown();
  if (!ran) return std::unexpected(ran.error().message());
  if (!*ran) return std::unexpected(ran->error().display());
  return **ran;
}

PyObject* run_cli_body(const BoundArgs& bound) {
  auto words = convert_param(bound[0], "args", convert_str_list);
  if (!words) return nullptr;

  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) return nullptr;
  PyRef stdout_object = PyRef::steal(PyObject_GetAttr(sys.get(), interned<"stdout">()));
  if (!stdout_object) return nullptr;
  PyRef stderr_object = PyRef::steal(PyObject_GetAttr(sys.get(), interned<"stderr">()));
  if (!stderr_object) return nullptr;
  const bool out_is_terminal = stream_is_terminal(stdout_object.get());
  const bool err_is_terminal = stream_is_terminal(stderr_object.get());

  // The writers outlive the unlocked part, so the streams are released with
  // the lock held again.
  PyStreamWriter out(std::move(stdout_object));
  PyStreamWriter err(std::move(stderr_object));
  std::optional<CliOutcome> outcome;
  {
    GilRelease unlocked;
    outcome = run_on_own_runtime(std::move(*words), out, err, out_is_terminal, err_is_terminal);
  }
  if (!*outcome) {
    (void)raise(PyExc_RuntimeError, outcome->error());
    return nullptr;
  }
  return PyLong_FromLong(**outcome);
}

PyObject* run_cli(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kRunCliSignature, nullptr, AccessMode::None, args, nargs, kwnames, run_cli_body);
}

PyMethodDef kRunCliDefinition{
    "run_cli",
    as_py_cfunction<run_cli>(),
    METH_FASTCALL | METH_KEYWORDS,
    "run_cli(args)\n--\n\n"
    "Run the embedded `tavrel` CLI.\n\n"
    "The command line is an optional part of the build, included by default.",
};

}  // namespace

PyMethodDef* run_cli_definition() { return &kRunCliDefinition; }

bool stream_is_terminal(PyObject* stream) {
  auto answer = call_method(stream, interned<"isatty">());
  if (!answer) {
    PyErr_Clear();
    return false;
  }
  PyObject* value = answer->get();
  if (PyBool_Check(value)) return value == Py_True;
  if (!is_numpy_bool(value)) return false;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  return truth == 1;
}

}  // namespace tavrel::python
