// Hooks over the module core: the add step, the peer identity as the
// handshake would build it, the C++ exception boundary, deferred releases,
// and a no-op entry for the call benchmark.
#include <array>
#include <stdexcept>
#include <string>
#include <thread>

#include "python/core/arg_convert.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_ref.h"
#include "python/core/py_text.h"
#include "python/module/module_add.h"
#include "python/testing/hooks_module.h"
#include "wire/peer_info.h"

namespace tavrel::python::testing {
namespace {

// module_add_str(module, name, value)
constexpr std::array<std::string_view, 3> kAddStrParams{"module", "name", "value"};
// The 3 counts the required parameters, so the body reads bound[0] to bound[2] without testing
// them for null.
constexpr Signature kAddStrSignature{"module_add_str", kAddStrParams, 3, {}};

PyObject* hook_module_add_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The body is a captureless lambda: all it needs comes in through `bound`, in the order of the
  // signature's parameters.
  return vectorcall_entry(kAddStrSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            // Each failed step returns null with its Python exception already set,
                            // which is how CPython expects a C function to report an error. The
                            // arguments are converted in order, so a bad name is reported before a
                            // bad value.
                            auto name = convert_param(bound[1], "name", convert_str);
                            if (!name) return nullptr;
                            auto value = convert_param(bound[2], "value", convert_str);
                            if (!value) return nullptr;
                            if (!module_add_str(bound[0], *name, *value)) return nullptr;
                            Py_RETURN_NONE;
                          });
}

// Copies a string map into a new dict. PyDict_SetItemString takes its own reference to the value,
// so `text` drops its reference at the end of each round. On a failure the PyRef frees the partly
// filled dict, and the caller sees just the error. An empty map gives an empty dict.
PyResult<PyRef> string_map_dict(const std::map<std::string, std::string>& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  for (const auto& [key, value] : map) {
    auto text = str_from_utf8(value);
    if (!text || PyDict_SetItemString(dict.get(), key.c_str(), text->get()) != 0) return py_error();
  }
  return dict;
}

// local_peer_info(component="tavrel-env"): the PeerInfo a handshake would carry.
constexpr std::array<std::string_view, 1> kPeerParams{"component"};
// No parameter is required here, so bound[0] is null when the caller leaves the component out.
constexpr Signature kPeerSignature{"local_peer_info", kPeerParams, 0, {}};

PyObject* hook_local_peer_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kPeerSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            std::string component = "tavrel-env";
                            // Null means the argument was left out. An explicit None is a real
                            // object, so it goes on to convert_str and does not select the
                            // default.
                            if (bound[0] != nullptr) {
                              auto given = convert_param(bound[0], "component", convert_str);
                              if (!given) return nullptr;
                              component = *given;
                            }
                            // The result is held in a named local because the table below points
                            // into its strings.
                            const auto info = wire::local_peer_info(component);
                            PyRef out = PyRef::steal(PyDict_New());
                            if (!out) return nullptr;
                            // Pairs each dict key with a pointer to its field, so no string is
                            // copied before the conversion. The pointers stay good because `info`
                            // lives until the lambda returns.
                            const std::pair<const char*, const std::string*> texts[] = {
                                {"component", &info.component},   {"package_version", &info.package_version},
                                {"language", &info.language},     {"language_version", &info.language_version},
                                {"os", &info.os},                 {"os_version", &info.os_version},
                                {"arch", &info.arch},
                            };
                            for (const auto& [key, value] : texts) {
                              auto text = str_from_utf8(*value);
                              if (!text || PyDict_SetItemString(out.get(), key, text->get()) != 0) return nullptr;
                            }
                            // The two maps become nested dicts. Their keys are present even when a
                            // map is empty, so a test can index them without checking first.
                            auto frameworks = string_map_dict(info.framework_versions);
                            if (!frameworks || PyDict_SetItemString(out.get(), "framework_versions", frameworks->get()) != 0) {
                              return nullptr;
                            }
                            auto extra = string_map_dict(info.extra);
                            if (!extra || PyDict_SetItemString(out.get(), "extra", extra->get()) != 0) return nullptr;
                            // Gives up the PyRef's reference to the caller. Returning out.get()
                            // instead would let the PyRef free the dict on the way out.
                            return out.release();
                          });
}

// raise_cpp_exception(text): a body that throws.
constexpr std::array<std::string_view, 1> kThrowParams{"text"};
constexpr Signature kThrowSignature{"raise_cpp_exception", kThrowParams, 1, {}};

// Nothing in the lambda catches the exception, so it leaves through vectorcall_entry, the boundary
// this hook exercises. The runtime_error holds its own copy of the message, so it does not matter
// that `text` is destroyed while the stack unwinds.
PyObject* hook_raise_cpp_exception(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kThrowSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto text = convert_param(bound[0], "text", convert_str);
                            if (!text) return nullptr;
                            throw std::runtime_error(*text);
                          });
}

// noop(a, *, b=None, c=None): binding and return only, for the call benchmark.
constexpr std::array<std::string_view, 1> kNoopParams{"a"};
// The false flags mark b and c as optional keywords. In the signature below, a is the single
// required positional parameter.
constexpr std::array<KeywordParam, 2> kNoopKeywords{{{"b", false}, {"c", false}}};
constexpr Signature kNoopSignature{"noop", kNoopParams, 1, kNoopKeywords};

// The body ignores its bound arguments, so what the benchmark times is the call, the binding of a,
// b and c, and the return of None.
PyObject* hook_noop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kNoopSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs&) -> PyObject* { Py_RETURN_NONE; });
}

// A native holder of one Python object, for the deferred-release tests.
PyRef& held_reference() {
  // The holder is allocated once, on first use, and is not deleted. A plain static object would
  // run its destructor at process exit, when the interpreter that owns the reference may already
  // be gone.
  static PyRef* const slot = new PyRef;
  return *slot;
}

constexpr std::array<std::string_view, 1> kHoldParams{"obj"};
constexpr Signature kHoldSignature{"hold_reference", kHoldParams, 1, {}};

PyObject* hook_hold_reference(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kHoldSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            // The caller lends its argument just for the call, so the holder needs
                            // a reference of its own. Holding a second object replaces the first,
                            // whose reference is dropped here with the lock held.
                            held_reference() = PyRef::borrow(bound[0]);
                            Py_RETURN_NONE;
                          });
}

// drop_held_on_native_thread(*, release_gil): a native thread without the
// interpreter lock drops the held reference, while this thread either
// releases the lock for the wait (the drop is then released when it takes
// the lock back) or keeps it (the interpreter's pending call releases it).
constexpr std::array<KeywordParam, 1> kDropKeywords{{{"release_gil", true}}};
// There are no positional parameters, and the true flag above makes release_gil required, so each
// test has to say which of the two paths it wants.
constexpr Signature kDropSignature{"drop_held_on_native_thread", {}, 0, kDropKeywords};

PyObject* hook_drop_held_on_native_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kDropSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto release_gil = convert_param(bound[0], "release_gil", convert_bool);
                            if (!release_gil) return nullptr;
                            // The reference moves into a local before the thread starts, so the
                            // thread works on `taken` and does not touch the shared holder.
                            PyRef taken = std::move(held_reference());
                            // Captures the local by reference. Both branches join the thread
                            // before `taken` goes out of scope, so the thread cannot outlive it.
                            auto drop = [&taken] { taken.reset(); };
                            if (*release_gil) {
                              // The scope ends after the join, so the lock is held again before
                              // the None below has its reference count touched.
                              GilRelease unlocked;
                              std::thread(drop).join();
                            } else {
                              // Here the lock stays with this thread during the wait. The join can
                              // return because the drop does not wait for the lock; a drop that
                              // did would deadlock here.
                              std::thread(drop).join();
                            }
                            Py_RETURN_NONE;
                          });
}

// The table has static storage because a Python function object keeps a pointer to its
// PyMethodDef. It needs no null entry at the end, as it is handed out as a span that carries its
// length. The "--" line in each doc string lets Python read the text before it as the function's
// signature.
PyMethodDef kCoreHooks[] = {
    {"module_add_str", as_py_cfunction<hook_module_add_str>(), METH_FASTCALL | METH_KEYWORDS,
     "module_add_str(module, name, value)\n--\n\n"},
    {"local_peer_info", as_py_cfunction<hook_local_peer_info>(), METH_FASTCALL | METH_KEYWORDS,
     "local_peer_info(component=\"tavrel-env\")\n--\n\n"},
    {"raise_cpp_exception", as_py_cfunction<hook_raise_cpp_exception>(), METH_FASTCALL | METH_KEYWORDS,
     "raise_cpp_exception(text)\n--\n\n"},
    {"noop", as_py_cfunction<hook_noop>(), METH_FASTCALL | METH_KEYWORDS, "noop(a, *, b=None, c=None)\n--\n\n"},
    {"hold_reference", as_py_cfunction<hook_hold_reference>(), METH_FASTCALL | METH_KEYWORDS, "hold_reference(obj)\n--\n\n"},
    {"drop_held_on_native_thread", as_py_cfunction<hook_drop_held_on_native_thread>(), METH_FASTCALL | METH_KEYWORDS,
     "drop_held_on_native_thread(*, release_gil)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> core_hook_definitions() { return kCoreHooks; }

}  // namespace tavrel::python::testing
