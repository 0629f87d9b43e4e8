#include "python/cli/run_cli_function.h"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime.h"
#include "cli/cli_main.h"
#include "python/cli/cli_interrupt_checkpoint.h"
#include "python/cli/py_stream_writer.h"
#include "python/client/blocking_call.h"
#include "python/client/signal_check_ledger.h"
#include "python/core/arg_convert.h"
#include "python/core/gil.h"
#include "python/core/instance_check.h"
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

// The status of a command ended by Ctrl+C, as shells report a process that
// SIGINT ended.
constexpr int kInterruptedStatus = 130;

// What the run came to, held while the lock is released: an exit status, or
// the text of the RuntimeError to raise, or the exception a signal handler
// raised while the command ran.
using CliOutcome = std::expected<int, std::string>;
using CliRun = std::expected<int, cli::CliError>;

asio::awaitable<ServiceResult<CliRun>> cli_run(base::Runtime& rt, std::vector<std::string> words, PyStreamWriter& out,
                                               PyStreamWriter& err, bool out_is_terminal, bool err_is_terminal,
                                               cli::InterruptCheckpoint& interrupts) {
  cli::CliHost host;
  host.interrupts = &interrupts;
  co_return co_await cli::cli_main(rt, std::move(words), out, err, out_is_terminal, err_is_terminal, host);
}

// The command runs on the runtime while this thread, without the lock, waits
// for it one tick at a time and looks at signals on each tick, as the client
// calls do: a handler that raised (Ctrl+C's KeyboardInterrupt) cancels the
// command, which unwinds from its next wait. A sign-in settles the ticks
// before it stores anything (CliInterruptCheckpoint), so a Ctrl+C pressed
// before the store ends it with nothing recorded, however late the tick.
std::variant<CliOutcome, PendingPyException> run_on_own_runtime(std::vector<std::string> words, PyStreamWriter& out,
                                                                PyStreamWriter& err, bool out_is_terminal,
                                                                bool err_is_terminal) {
  auto runtime = base::Runtime::create(
      {.name_prefix = "tavrel-cli", .worker_threads = kCliWorkerThreads, .blocking_threads = kCliBlockingThreads});
  if (!runtime) return CliOutcome(std::unexpected(runtime.error().message()));
  base::Runtime& rt = **runtime;
  SignalCheckLedger ledger;
  CliInterruptCheckpoint interrupts(ledger);
  auto waited = wait_interruptible_with_ledger<CliRun>(
      rt, cli_run(rt, std::move(words), out, err, out_is_terminal, err_is_terminal, interrupts), ledger);
  rt.shutdown();
  if (auto* interrupted = std::get_if<WaitInterrupted>(&waited)) return std::move(interrupted->exception);
  auto& ran = std::get<WaitCompleted<CliRun>>(waited).result;
  if (!ran) return CliOutcome(std::unexpected(ran.error().message()));
  if (!*ran) return CliOutcome(std::unexpected(ran->error().display()));
  return CliOutcome(**ran);
}

// The words as bytes. The interpreter hands an argument that is not UTF-8
// over as str with surrogate escapes (os.fsdecode); they are turned back into
// the bytes they stand for, so the parser sees the invalid UTF-8 and answers
// with its usage error rather than a UnicodeEncodeError traceback.
PyResult<std::vector<std::string>> convert_arg_words(PyObject* object) {
  auto items = sequence_items(object);
  if (!items) return py_error();
  PyRef owned = PyRef::steal(*items);
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(owned.get());
  PyObject** item = PySequence_Fast_ITEMS(owned.get());
  std::vector<std::string> words;
  words.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!PyUnicode_Check(item[i])) return raise_not_an_instance(item[i], "str");
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(item[i], "utf-8", "surrogateescape"));
    if (!bytes) {
      // A surrogate that escapes no byte: its own code units, which are not
      // UTF-8 either.
      PyErr_Clear();
      bytes = PyRef::steal(PyUnicode_AsEncodedString(item[i], "utf-8", "surrogatepass"));
      if (!bytes) return py_error();
    }
    words.emplace_back(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  return words;
}

PyObject* run_cli_body(const BoundArgs& bound) {
  auto words = convert_param(bound[0], "args", convert_arg_words);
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
  std::optional<std::variant<CliOutcome, PendingPyException>> outcome;
  {
    GilRelease unlocked;
    outcome = run_on_own_runtime(std::move(*words), out, err, out_is_terminal, err_is_terminal);
  }
  if (auto* raised = std::get_if<PendingPyException>(&*outcome)) {
    // Ctrl+C is the user ending the command: its status, not a traceback.
    // Any other handler's exception goes on as raised.
    if (raised->type && PyErr_GivenExceptionMatches(raised->type.get(), PyExc_KeyboardInterrupt)) {
      return PyLong_FromLong(kInterruptedStatus);
    }
    (void)raised->restore();
    return nullptr;
  }
  auto& finished = std::get<CliOutcome>(*outcome);
  if (!finished) {
    (void)raise(PyExc_RuntimeError, finished.error());
    return nullptr;
  }
  return PyLong_FromLong(*finished);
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
