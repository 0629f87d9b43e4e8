/*
 * Lets Python start, stop and reap sandbox containers. A start call is bound to its signature,
 * converted into StartArguments, checked for a valid vectorization mode and run by start_unlocked;
 * the outcome becomes a dict or a RuntimeError once the lock is held again. Stop takes the same
 * route with a single text, while reap has no arguments and reports a failure only to the log. The
 * unlocked parts work on C++ values alone, because no Python object may be touched there.
 */
#include "python/sandbox/sandbox_functions.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "python/core/arg_convert.h"
#include "python/core/fork_refusal.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/module/module_add.h"
#include "python/sandbox/sandbox_kwargs.h"
#include "sandbox/sandbox_options.h"
#include "sandbox/sandbox_source.h"
#include "sandbox/sandbox_start.h"
#include "sandbox/sandbox_stop.h"

namespace tavrel::python {
namespace {

// ---- sandbox_start_env

constexpr std::array<std::string_view, 1> kStartPositional{"source"};
// The order must match StartParameter, which numbers these entries from 1 because `source` takes
// 0.
constexpr std::array<KeywordParam, 10> kStartKeywords{{
    {"base_image", false},
    {"tavrel_package", false},
    {"packages", false},
    {"imports", false},
    {"kwargs_json", false},
    {"num_envs", false},
    {"vectorization_mode", false},
    {"trust_remote_code", false},
    {"allow_unpinned_hf", false},
    {"build_memory", false},
}};
constexpr Signature kStartSignature{"sandbox_start_env", kStartPositional, 1, kStartKeywords};

// Parameter numbers, in signature order.
enum StartParameter : std::size_t {
  kSource,
  kBaseImage,
  kTavrelPackage,
  kPackages,
  kImports,
  kKwargsJson,
  kNumEnvs,
  kVectorizationMode,
  kTrustRemoteCode,
  kAllowUnpinnedHf,
  kBuildMemory,
};

// Keyword numbers are one ahead of their array index: kNumEnvs is 6 and its name is
// kStartKeywords[5], "num_envs".
std::string_view start_parameter_name(std::size_t parameter) {
  return parameter == kSource ? kStartPositional[0] : kStartKeywords[parameter - 1].name;
}

// What a start is given, converted; the source and the kwargs stay texts
// until the lock is released.
struct StartArguments {
  std::string source;
  std::optional<std::string> kwargs_json;
  std::optional<std::string> vectorization_mode;
  sandbox::SandboxOptions options;
};

// A str or None (or not given) parameter.
PyResult<std::optional<std::string>> optional_text(const BoundArgs& bound, std::size_t parameter) {
  PyObject* value = bound.unless_none(parameter);
  if (value == nullptr) return std::optional<std::string>();
  auto text = convert_param(value, start_parameter_name(parameter), convert_str);
  if (!text) return py_error();
  return std::optional<std::string>(std::move(*text));
}

// A sequence of str or None (or not given): None is the empty list.
PyResult<std::vector<std::string>> optional_text_list(const BoundArgs& bound, std::size_t parameter) {
  PyObject* value = bound.unless_none(parameter);
  if (value == nullptr) return std::vector<std::string>();
  return convert_param(value, start_parameter_name(parameter), convert_str_list);
}

// Reads the bound value directly and not through unless_none, so only an omitted flag becomes
// false here; an explicit None goes on to convert_bool.
PyResult<bool> flag(const BoundArgs& bound, std::size_t parameter) {
  PyObject* value = bound[parameter];
  if (value == nullptr) return false;
  return convert_param(value, start_parameter_name(parameter), convert_bool);
}

// Converts in signature order and stops at the first failure, so with several bad arguments the
// error is about the earliest one. The result holds no Python references, which is what allows it
// to be used after the lock is released.
PyResult<StartArguments> convert_start_arguments(const BoundArgs& bound) {
  StartArguments args;
  // No null test, unlike the parameters below, because the signature requires `source`.
  auto source = convert_param(bound[kSource], start_parameter_name(kSource), convert_str);
  if (!source) return py_error();
  args.source = std::move(*source);
  auto base_image = optional_text(bound, kBaseImage);
  if (!base_image) return py_error();
  args.options.base_image = std::move(*base_image);
  auto package = optional_text(bound, kTavrelPackage);
  if (!package) return py_error();
  args.options.tavrel_package = std::move(*package);
  auto packages = optional_text_list(bound, kPackages);
  if (!packages) return py_error();
  args.options.packages = std::move(*packages);
  auto imports = optional_text_list(bound, kImports);
  if (!imports) return py_error();
  args.options.imports = std::move(*imports);
  auto kwargs_json = optional_text(bound, kKwargsJson);
  if (!kwargs_json) return py_error();
  args.kwargs_json = std::move(*kwargs_json);
  // When omitted, `num_envs` keeps the default that SandboxOptions gives it.
  if (PyObject* value = bound[kNumEnvs]) {
    auto num_envs = convert_param(value, start_parameter_name(kNumEnvs), convert_uint64);
    if (!num_envs) return py_error();
    args.options.num_envs = *num_envs;
  }
  auto mode = optional_text(bound, kVectorizationMode);
  if (!mode) return py_error();
  args.vectorization_mode = std::move(*mode);
  auto trust = flag(bound, kTrustRemoteCode);
  if (!trust) return py_error();
  args.options.trust_remote_code = *trust;
  auto unpinned = flag(bound, kAllowUnpinnedHf);
  if (!unpinned) return py_error();
  args.options.allow_unpinned_hf = *unpinned;
  auto build_memory = optional_text(bound, kBuildMemory);
  if (!build_memory) return py_error();
  args.options.build_memory = std::move(*build_memory);
  return args;
}

// Everything that runs without the interpreter lock: a started sandbox, or
// the text of the RuntimeError to raise.
std::expected<sandbox::StartedSandbox, std::string> start_unlocked(StartArguments args) {
  // The source is parsed before the kwargs, so when both are bad the error text is about the
  // source. Nothing is started until both have been accepted.
  auto source = sandbox::parse_sandbox_source(args.source);
  if (!source) return std::unexpected(source.error().text());
  auto kwargs = sandbox_kwargs_from_json(args.kwargs_json);
  if (!kwargs) return std::unexpected(std::move(kwargs.error()));
  args.options.kwargs = std::move(*kwargs);
  auto started = sandbox::sandbox_start_blocking(std::move(*source), std::move(args.options));
  if (!started) return std::unexpected(started.error().text());
  return std::move(*started);
}

// The dict takes its own reference to the text, so the local one can be dropped on return.
PyResult<void> set_text_item(PyObject* dict, const char* key, std::string_view value) {
  auto text = str_from_utf8(value);
  if (!text) return py_error();
  if (PyDict_SetItemString(dict, key, text->get()) != 0) return py_error();
  return {};
}

// Needs the lock. If an item cannot be set, the partly filled dict is freed by its PyRef and the
// error stays set; on success release() gives the caller the only reference.
PyObject* started_sandbox_dict(const sandbox::StartedSandbox& started) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_text_item(dict.get(), "requested_source", started.requested_source)) return nullptr;
  if (!set_text_item(dict.get(), "resolved_source", started.resolved_source)) return nullptr;
  if (!set_text_item(dict.get(), "address", started.address)) return nullptr;
  if (!set_text_item(dict.get(), "container_id", started.container_id)) return nullptr;
  return dict.release();
}

PyObject* sandbox_start_env_body(const BoundArgs& bound) {
  // Its readiness probe is an environment client.
  if (!refuse_in_forked_child()) return nullptr;
  // Conversion comes before the mode check, so an argument of the wrong type is reported ahead of
  // an unknown mode.
  auto args = convert_start_arguments(bound);
  if (!args) return nullptr;
  // The mode is checked with the lock held, so a bad mode is a ValueError
  // even when the source is bad too.
  auto mode = sandbox::parse_vectorization_mode(args->vectorization_mode);
  if (!mode) {
    (void)raise(PyExc_ValueError, mode.error().text());
    return nullptr;
  }
  // Must be stored before `args` is moved into start_unlocked below; start_unlocked itself never
  // looks at the mode text.
  args->options.vectorization_mode = *mode;
  // Declared outside the block so that the outcome outlives GilRelease. The optional lets it start
  // empty and be filled while the lock is released.
  std::optional<std::expected<sandbox::StartedSandbox, std::string>> outcome;
  {
    GilRelease unlocked;
    outcome.emplace(start_unlocked(std::move(*args)));
  }
  // One dereference reaches the expected inside the optional, so this tests whether the start
  // succeeded and not whether the optional is filled. The second dereference below reaches the
  // sandbox itself.
  if (!*outcome) {
    (void)raise(PyExc_RuntimeError, outcome->error());
    return nullptr;
  }
  return started_sandbox_dict(**outcome);
}

PyObject* sandbox_start_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kStartSignature, nullptr, AccessMode::None, args, nargs, kwnames, sandbox_start_env_body);
}

// The defaults in this text are only documentation shown by Python's help. The ones that apply
// come from the conversion code and SandboxOptions, so a change there has to be repeated here.
PyMethodDef kStartDefinition{
    "sandbox_start_env",
    as_py_cfunction<sandbox_start_env>(),
    METH_FASTCALL | METH_KEYWORDS,
    "sandbox_start_env(source, *, base_image=None, tavrel_package=None, packages=None, imports=None, "
    "kwargs_json=None, num_envs=1, vectorization_mode=None, trust_remote_code=False, allow_unpinned_hf=False, "
    "build_memory=None)\n--\n\n",
};

// ---- sandbox_stop_env

constexpr std::array<KeywordParam, 1> kStopKeywords{{{"container_id", true}}};
// Takes no positional parameters; `container_id` must be given by keyword and is marked required,
// which is why the body reads bound[0] without a null test.
constexpr Signature kStopSignature{"sandbox_stop_env", {}, 0, kStopKeywords};

PyObject* sandbox_stop_env_body(const BoundArgs& bound) {
  auto container_id = convert_param(bound[0], kStopKeywords[0].name, convert_str);
  if (!container_id) return nullptr;
  std::optional<std::expected<void, sandbox::SandboxError>> stopped;
  {
    // Only the converted copy of the id is used while the lock is released. The block ends before
    // the error is raised or None returned, since both need the lock.
    GilRelease unlocked;
    stopped.emplace(sandbox::sandbox_stop(*container_id));
  }
  if (!*stopped) {
    (void)raise(PyExc_RuntimeError, stopped->error().text());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* sandbox_stop_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kStopSignature, nullptr, AccessMode::None, args, nargs, kwnames, sandbox_stop_env_body);
}

PyMethodDef kStopDefinition{
    "sandbox_stop_env",
    as_py_cfunction<sandbox_stop_env>(),
    METH_FASTCALL | METH_KEYWORDS,
    "sandbox_stop_env(*, container_id)\n--\n\n",
};

// ---- sandbox_reap_orphans

PyObject* sandbox_reap_orphans(PyObject*, PyObject*) {
  // The inner block ends before None is returned, so the lock is held again by then. A failed
  // reaping still returns None, and a caller can learn of it only from the log.
  return noargs_entry(nullptr, AccessMode::None, []() -> PyObject* {
    {
      GilRelease unlocked;
      // Reaping also runs before every start, so a failure here must not
      // raise; it is logged so it is not lost either.
      auto reaped = sandbox::sandbox_reap();
      if (!reaped) {
        TAVREL_WARN(kSandboxFunctionsLogTarget, "sandbox orphan reaping failed: " + reaped.error().text());
      }
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef kReapDefinition{
    "sandbox_reap_orphans",
    as_py_cfunction<sandbox_reap_orphans>(),
    METH_NOARGS,
    "sandbox_reap_orphans()\n--\n\n",
};

}  // namespace

// Stops at the first failure; functions added before it stay on the module.
PyResult<void> register_sandbox_functions(PyObject* module) {
  for (PyMethodDef* definition : {&kStartDefinition, &kStopDefinition, &kReapDefinition}) {
    if (!module_add_function(module, definition)) return py_error();
  }
  return {};
}

}  // namespace tavrel::python
