/*
 * Turns the keyword arguments of one Python call into a process-wide peer info override. The entry
 * function binds the call to the signature, the body converts each value to an optional C++ text
 * or map, and peer_info_with_python fills in the absent ones and installs the result.
 */
#include "python/module/peer_info_function.h"

#include <array>
#include <string_view>
#include <utility>

#include "python/core/arg_convert.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"

namespace tavrel::python {
namespace {

constexpr std::array<KeywordParam, 7> kPeerInfoKeywords{{
    {"language", false},
    {"language_version", false},
    {"package_version", false},
    {"os", false},
    {"os_version", false},
    {"arch", false},
    {"framework_versions", false},
}};
constexpr Signature kPeerInfoSignature{"_set_python_peer_info", {}, 0, kPeerInfoKeywords};

// The six text parameters come first, in signature order.
constexpr std::size_t kTextParameters = 6;
// The same number as kTextParameters, here used as an index: the texts take positions 0 to 5 and
// the map takes 6, the last of the seven keywords. Reordering or adding keywords means changing
// both constants and the argument list passed to peer_info_with_python.
constexpr std::size_t kFrameworkVersions = 6;

// Converts every argument before anything is installed, so a call with a good `language` and a bad
// `framework_versions` fails without touching the override already in place.
PyObject* set_python_peer_info_body(const BoundArgs& args) {
  std::array<std::optional<std::string>, kTextParameters> texts;
  for (std::size_t i = 0; i < kTextParameters; ++i) {
    PyObject* value = args.unless_none(i);
    // Leaves the entry as nullopt, so None and an omitted argument end up the same.
    if (value == nullptr) continue;
    auto text = convert_param(value, kPeerInfoKeywords[i].name, convert_str);
    if (!text) return nullptr;
    texts[i] = std::move(*text);
  }
  std::optional<std::map<std::string, std::string>> frameworks;
  if (PyObject* value = args.unless_none(kFrameworkVersions)) {
    auto map = convert_param(value, kPeerInfoKeywords[kFrameworkVersions].name, convert_str_map);
    if (!map) return nullptr;
    frameworks = std::move(*map);
  }
  // The texts are passed by position, so their order here must follow kPeerInfoKeywords; all six
  // have the same type, and the compiler would accept a swap.
  peer_info_with_python(std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]),
                        std::move(texts[4]), std::move(texts[5]), std::move(frameworks));
  Py_RETURN_NONE;
}

PyObject* set_python_peer_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kPeerInfoSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          set_python_peer_info_body);
}

PyMethodDef kPeerInfoDefinition{
    "_set_python_peer_info",
    as_py_cfunction<set_python_peer_info>(),
    METH_FASTCALL | METH_KEYWORDS,
    "_set_python_peer_info(*, language=None, language_version=None, package_version=None, os=None, "
    "os_version=None, arch=None, framework_versions=None)\n--\n\n"
    "Install the process-wide handshake [`PeerInfoOverride`] from Python.\n\n"
    "Every argument is optional and best-effort: empty or absent values fall back to the\n"
    "locally detected defaults when the override is merged. The package passes the dict\n"
    "produced by `tavrel._peer_info.collect_peer_info`.",
};

}  // namespace

PyMethodDef* set_python_peer_info_definition() { return &kPeerInfoDefinition; }

void peer_info_with_python(std::optional<std::string> language, std::optional<std::string> language_version,
                           std::optional<std::string> package_version, std::optional<std::string> os,
                           std::optional<std::string> os_version, std::optional<std::string> arch,
                           std::optional<std::map<std::string, std::string>> framework_versions) {
  // Built from scratch on each call and not merged with the previous override: a call that gives
  // only `os` also clears a `language` set by an earlier one.
  wire::PeerInfoOverride override_info;
  override_info.language = std::move(language).value_or("");
  override_info.language_version = std::move(language_version).value_or("");
  override_info.package_version = std::move(package_version).value_or("");
  override_info.os = std::move(os).value_or("");
  override_info.os_version = std::move(os_version).value_or("");
  override_info.arch = std::move(arch).value_or("");
  if (framework_versions) override_info.framework_versions = std::move(*framework_versions);
  wire::set_peer_info_override(std::move(override_info));
}

}  // namespace tavrel::python
