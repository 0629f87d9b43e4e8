/*
 * Exposes the adapter core to Python as four functions and two classes, and registers them along
 * with the constants. The functions share one path: vectorcall_entry binds the arguments, a body
 * function converts them and calls the core, and adapters_result_release hands the result to
 * Python. Inside a body each failed step returns py_error with the Python error already set, so
 * later steps never run. Failures the core reports as text become ValueError. The order of the
 * steps in a body therefore decides which error a caller sees when several inputs are bad.
 */
#include "python/adapters/adapters_functions.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "adapters/describe_envelope.h"
#include "adapters/field_gates.h"
#include "adapters/join.h"
#include "adapters/plan_resolution.h"
#include "adapters/space_view.h"
#include "python/adapters/adapter_constants.h"
#include "python/adapters/adapter_document_reading.h"
#include "python/adapters/adapter_plan_object.h"
#include "python/adapters/advisory_object.h"
#include "python/adapters/repr_quote.h"
#include "python/adapters/spec_normalize.h"
#include "python/core/arg_convert.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/gym/gym_spaces.h"
#include "python/module/module_add.h"

namespace tavrel::python {
namespace {

// Bridge from the Python-free parsers and the resolver to Python errors: the text becomes a
// ValueError unchanged, and a success is moved out, not copied.
template <class T>
PyResult<T> value_error_unless(std::expected<T, std::string> outcome) {
  if (!outcome) return raise(PyExc_ValueError, outcome.error());
  return std::move(*outcome);
}

// Ends a body in the form CPython expects, either a reference the caller owns or null with an
// error set.
PyObject* adapters_result_release(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// The gym space (or SpaceSpec) as the adapters see it; the conversion's own
// errors pass through.
PyResult<adapters::SpaceView> space_view_of(PyObject* space) {
  auto spec = spec_from_gym_space(space);
  if (!spec) return py_error();
  return adapters::space_view_from_space(*spec);
}

// The two converted spaces that both resolving and join checking need, kept together so they are
// converted in one place.
struct JoinSides {
  adapters::SpaceView observation;
  adapters::SpaceView action;
};

// The observation space goes first, so when both spaces are bad its error is the one raised.
PyResult<JoinSides> join_sides(PyObject* observation_space, PyObject* action_space) {
  auto observation = space_view_of(observation_space);
  if (!observation) return py_error();
  auto action = space_view_of(action_space);
  if (!action) return py_error();
  return JoinSides{std::move(*observation), std::move(*action)};
}

// adapters_resolve(env_tags_json, observation_space, action_space, model_spec_json)
constexpr std::array<std::string_view, 4> kResolveParams{"env_tags_json", "observation_space", "action_space",
                                                         "model_spec_json"};
constexpr Signature kResolveSignature{"adapters_resolve", kResolveParams, 4, {}};

// Both texts are taken out of their str objects before either is parsed. A model_spec_json that is
// not a str is thus reported even when the env tags are malformed JSON too. The spaces are
// converted last, after both documents have been read.
PyResult<PyRef> resolve_body(const BoundArgs& bound) {
  auto tags_text = convert_param(bound[0], "env_tags_json", convert_str_view);
  if (!tags_text) return py_error();
  auto spec_text = convert_param(bound[3], "model_spec_json", convert_str_view);
  if (!spec_text) return py_error();
  auto tags = value_error_unless(parse_env_tags_json(*tags_text));
  if (!tags) return py_error();
  auto spec = value_error_unless(parse_model_spec_json(*spec_text));
  if (!spec) return py_error();
  auto sides = join_sides(bound[1], bound[2]);
  if (!sides) return py_error();
  // Trust is granted: the plan only carries each custom input's entrypoint
  // as text, and whether to import it is the calling Python code's business.
  auto plan = value_error_unless(adapters::resolve_plan(*tags, sides->observation, sides->action, *spec, true));
  if (!plan) return py_error();
  // The new Python object takes over the plan, and nothing of it stays behind here.
  return py_adapter_plan_new(std::move(*plan));
}

// The lambda captures nothing, since the module object passed as first argument is not used. The
// wrappers of the other three functions work the same way.
PyObject* adapters_resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kResolveSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return adapters_result_release(resolve_body(bound)); });
}

// adapters_join_check(env_tags_json, observation_space, action_space)
constexpr std::array<std::string_view, 3> kJoinParams{"env_tags_json", "observation_space", "action_space"};
constexpr Signature kJoinSignature{"adapters_join_check", kJoinParams, 3, {}};

// Checks the env side alone, so it can run before there is a model. It returns the advisories of a
// successful join, an empty list when there are none.
PyResult<PyRef> join_check_body(const BoundArgs& bound) {
  auto tags_text = convert_param(bound[0], "env_tags_json", convert_str_view);
  if (!tags_text) return py_error();
  auto tags = value_error_unless(parse_env_tags_json(*tags_text));
  if (!tags) return py_error();
  // The field check is called explicitly because this path goes straight to join and not through
  // resolve_plan. Its text gets the "invalid env tags: " prefix used for parse failures, so both
  // kinds read alike.
  if (auto fields = adapters::check_env_tags_fields(*tags); !fields) {
    return raise(PyExc_ValueError, fmt::format("invalid env tags: {}", fields.error()));
  }
  auto sides = join_sides(bound[1], bound[2]);
  if (!sides) return py_error();
  auto joined = adapters::join(*tags, sides->observation, sides->action);
  // The join's message is raised as it stands, with no prefix.
  if (!joined) return raise(PyExc_ValueError, joined.error().message);
  return advisory_list(joined->advisories);
}

PyObject* adapters_join_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kJoinSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return adapters_result_release(join_check_body(bound)); });
}

// adapters_spec_normalize(side, spec_json, allow_custom, role_policy="passthrough")
constexpr std::array<std::string_view, 4> kNormalizeParams{"side", "spec_json", "allow_custom", "role_policy"};
// Three of the four arguments are required. When role_policy is left out, its slot is null and
// normalize_body supplies the default.
constexpr Signature kNormalizeSignature{"adapters_spec_normalize", kNormalizeParams, 3, {}};

// Raises a ValueError with the caller's text quoted in the middle. The return type converts to a
// failed PyResult of whatever kind, so callers can return it directly. If the quoting itself
// fails, that error is passed on instead.
std::unexpected<PyErrorSet> raise_quoted(std::string_view format_before, std::string_view given,
                                         std::string_view after) {
  auto quoted = repr_quote(given);
  if (!quoted) return py_error();
  return raise(PyExc_ValueError, fmt::format("{}{}{}", format_before, *quoted, after));
}

// Converts the arguments first and judges their values afterwards, so a wrong type is reported
// before an unknown policy or side.
PyResult<PyRef> normalize_body(const BoundArgs& bound) {
  auto side = convert_param(bound[0], "side", convert_str_view);
  if (!side) return py_error();
  auto json = convert_param(bound[1], "spec_json", convert_str_view);
  if (!json) return py_error();
  auto allow_custom = convert_param(bound[2], "allow_custom", convert_bool);
  if (!allow_custom) return py_error();
  std::string_view policy_text = "passthrough";
  // Only an omitted argument gets the default. An explicit None is not null, so it goes to
  // convert_str_view like any other object.
  if (bound[3] != nullptr) {
    auto given = convert_param(bound[3], "role_policy", convert_str_view);
    if (!given) return py_error();
    policy_text = *given;
  }
  // The policy is settled before the side is looked at.
  const std::optional<adapters::RolePolicy> policy = role_policy_from_text(policy_text);
  // A call with both an unknown policy and an unknown side raises only the policy error.
  if (!policy) {
    return raise_quoted("unknown role_policy ", policy_text, "; expected \"passthrough\", \"strict\", or \"forbid\"");
  }
  // Starts as an empty success and is overwritten in both accepted branches. The third branch
  // returns, so the starting value is never used as a result.
  std::expected<std::string, std::string> canonical;
  // The comparison is exact, so "Env" or "env " is an unknown side.
  if (*side == "env") {
    canonical = normalize_env_tags_text(*json, *policy);
  } else if (*side == "model") {
    // Only the model side uses allow_custom. For "env" it must still convert to a bool, but its
    // value has no effect.
    canonical = normalize_model_spec_text(*json, *allow_custom, *policy);
  } else {
    return raise_quoted("unknown spec side ", *side, "; expected \"env\" or \"model\"");
  }
  auto text = value_error_unless(std::move(canonical));
  if (!text) return py_error();
  return str_from_utf8(*text);
}

PyObject* adapters_spec_normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kNormalizeSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return adapters_result_release(normalize_body(bound)); });
}

// describe_envelope_normalize(kind, pieces_json, generated_at=None)
constexpr std::array<std::string_view, 3> kEnvelopeParams{"kind", "pieces_json", "generated_at"};
constexpr Signature kEnvelopeSignature{"describe_envelope_normalize", kEnvelopeParams, 2, {}};

// Passes the pieces on as text and leaves reading them to build_describe_envelope, whose failure
// is raised with its own prefix.
PyResult<PyRef> envelope_body(const BoundArgs& bound) {
  auto kind = convert_param(bound[0], "kind", convert_str_view);
  if (!kind) return py_error();
  auto pieces = convert_param(bound[1], "pieces_json", convert_str_view);
  if (!pieces) return py_error();
  std::optional<std::string_view> generated_at;
  // Unlike role_policy above, None here counts as not given and leaves the optional empty. An
  // empty str is still a given value and is passed on as such.
  if (PyObject* given = bound.unless_none(2)) {
    auto text = convert_param(given, "generated_at", convert_str_view);
    if (!text) return py_error();
    generated_at = *text;
  }
  auto envelope = adapters::build_describe_envelope(*kind, *pieces, generated_at);
  if (!envelope) {
    return raise(PyExc_ValueError, fmt::format("invalid describe envelope: {}", envelope.error().message));
  }
  return str_from_utf8(*envelope);
}

PyObject* describe_envelope_normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kEnvelopeSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return adapters_result_release(envelope_body(bound)); });
}

// There is no null row at the end, because the span made from this array carries its length. Code
// that expects a terminated table, such as a PyModuleDef, could not use it as it is. The function
// objects CPython makes keep pointers to these entries, so the array must stay alive and in place.
PyMethodDef kAdaptersFunctions[] = {
    {"adapters_resolve", as_py_cfunction<adapters_resolve>(), METH_FASTCALL | METH_KEYWORDS,
     "adapters_resolve(env_tags_json, observation_space, action_space, model_spec_json)\n--\n\n"
     "Resolve env tags + spaces and a model spec into a plan handle.\n\n"
     "Both documents are read, the spaces converted, and the plan resolved with\n"
     "entrypoint trust granted: a custom input that names an entrypoint becomes\n"
     "a hole the caller fills, and nothing here imports or calls it. The field\n"
     "checks and the join run inside the resolution; no role gate applies."},
    {"adapters_join_check", as_py_cfunction<adapters_join_check>(), METH_FASTCALL | METH_KEYWORDS,
     "adapters_join_check(env_tags_json, observation_space, action_space)\n--\n\n"
     "Validate env tags against the env's observation/action spaces.\n\n"
     "Only the field check and the join run (no model side, no role gate); the\n"
     "join's advisories come back in order as a list of Advisory."},
    {"adapters_spec_normalize", as_py_cfunction<adapters_spec_normalize>(), METH_FASTCALL | METH_KEYWORDS,
     "adapters_spec_normalize(side, spec_json, allow_custom, role_policy=\"passthrough\")\n--\n\n"
     "Validate and canonicalise an env-tags (side \"env\") or model-spec (side\n"
     "\"model\") JSON document through the document codec.\n\n"
     "The fields are checked, roles gated by `role_policy` (\"passthrough\",\n"
     "\"strict\" or \"forbid\"), and the canonical JSON returned. `allow_custom`\n"
     "is the publish boundary of a model spec: when false, a custom input that\n"
     "carries an entrypoint is refused, since it cannot be published in contract\n"
     "metadata."},
    {"describe_envelope_normalize", as_py_cfunction<describe_envelope_normalize>(), METH_FASTCALL | METH_KEYWORDS,
     "describe_envelope_normalize(kind, pieces_json, generated_at=None)\n--\n\n"
     "Build the canonical describe-envelope JSON string from gathered pieces.\n\n"
     "`schema_version` is stamped, and the same content gives byte-identical\n"
     "output whichever tool gathered it."},
};

// Takes the function that yields the type, not the type, so a failure to create it is handled here
// in one place. A type object is itself a Python object, which is what makes the cast valid.
PyResult<void> add_adapters_class(PyObject* module, std::string_view name, PyResult<PyTypeObject*> (*type)()) {
  auto object = type();
  if (!object) return py_error();
  return module_add_object(module, name, reinterpret_cast<PyObject*>(*object));
}

}  // namespace

std::span<PyMethodDef> adapters_function_definitions() { return kAdaptersFunctions; }

// Returns at the first failure with the Python error set, leaving on the module whatever was added
// before it.
PyResult<void> register_adapters(PyObject* module) {
  if (!add_adapter_constants(module)) return py_error();
  if (!add_adapters_class(module, "Advisory", advisory_type)) return py_error();
  if (!add_adapters_class(module, "AdapterPlan", adapter_plan_type)) return py_error();
  // Loops by reference so that `&definition` points into the static table. A copy in the loop
  // variable would be gone after each turn, leaving the function object with a dangling pointer.
  for (PyMethodDef& definition : adapters_function_definitions()) {
    if (!module_add_function(module, &definition)) return py_error();
  }
  return {};
}

}  // namespace tavrel::python
