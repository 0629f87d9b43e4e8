// Hooks over the adapters doors: advisories made directly.
#include <array>
#include <utility>

#include "python/adapters/advisory_object.h"
#include "python/core/arg_convert.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/testing/hooks_module.h"

namespace tavrel::python::testing {
namespace {

PyObject* adapters_hook_release(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// make_advisory(severity, message): an Advisory of "info" or "caution".
constexpr std::array<std::string_view, 2> kAdvisoryParams{"severity", "message"};
constexpr Signature kAdvisorySignature{"make_advisory", kAdvisoryParams, 2, {}};

PyResult<PyRef> make_advisory_body(const BoundArgs& bound) {
  auto severity = convert_param(bound[0], "severity", convert_str);
  if (!severity) return py_error();
  auto message = convert_param(bound[1], "message", convert_str);
  if (!message) return py_error();
  if (*severity != "info" && *severity != "caution") return raise(PyExc_ValueError, "severity is info or caution");
  return py_advisory_new(adapters::Advisory{
      *severity == "info" ? adapters::Severity::Info : adapters::Severity::Caution, std::move(*message)});
}

PyObject* hook_make_advisory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kAdvisorySignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return adapters_hook_release(make_advisory_body(bound)); });
}

PyMethodDef kAdaptersHooks[] = {
    {"make_advisory", as_py_cfunction<hook_make_advisory>(), METH_FASTCALL | METH_KEYWORDS,
     "make_advisory(severity, message)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> adapters_hook_definitions() { return kAdaptersHooks; }

}  // namespace tavrel::python::testing
