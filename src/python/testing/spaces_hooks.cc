// Hooks over the space classes: contracts as a wire record would bring
// them, and seeded sampling as the spaces component does it.
#include <array>

#include "python/core/arg_convert.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/spaces/env_contract_object.h"
#include "python/spaces/space_spec_object.h"
#include "python/testing/hooks_module.h"
#include "python/testing/spec_description.h"
#include "python/values/meta_values.h"
#include "python/values/value_decode.h"
#include "spaces/sample_spec.h"

namespace tavrel::python::testing {
namespace {

// Two layers with different meanings: the outer result says whether the argument was acceptable,
// the inner optional whether a space was given. Omitted and None both count as not given. The spec
// is copied out of the Python object, so the contract does not depend on that object's lifetime.
PyResult<std::optional<spaces::SpaceSpec>> optional_spec(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<spaces::SpaceSpec>();
  auto spec = downcast_space_spec(value);
  if (!spec) return py_error();
  return std::optional<spaces::SpaceSpec>((*spec)->spec);
}

// env_contract(id, num_envs=1, render_mode="", metadata=None,
// observation_space=None, action_space=None)
constexpr std::array<std::string_view, 6> kContractParams{"id",       "num_envs",          "render_mode",
                                                          "metadata", "observation_space", "action_space"};
// Only `id` is required; the other five slots are null when left out, and the body fills in their
// defaults.
constexpr Signature kContractSignature{"env_contract", kContractParams, 1, {}};

// Fills a wire record field by field and then builds the Python object through
// env_contract_from_proto, so a test gets the object by the same conversion as a record that came
// over the wire.
PyObject* hook_env_contract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kContractSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            wire::EnvContract contract;
                            auto id = convert_param(bound[0], "id", convert_str);
                            if (!id) return nullptr;
                            contract.id = *id;
                            // Set before the argument is looked at, so the documented default of 1
                            // holds when `num_envs` is omitted.
                            contract.num_envs = 1;
                            if (bound[1] != nullptr) {
                              auto count = convert_param(bound[1], "num_envs", convert_int64);
                              if (!count) return nullptr;
                              contract.num_envs = static_cast<std::uint32_t>(*count);
                            }
                            // Tests for a null slot, so an explicit None is handed to convert_str.
                            // `metadata` below uses unless_none instead and treats None as
                            // omitted. Without a mode the record keeps its default.
                            if (bound[2] != nullptr) {
                              auto mode = convert_param(bound[2], "render_mode", convert_str);
                              if (!mode) return nullptr;
                              contract.render_mode = *mode;
                            }
                            if (PyObject* metadata = bound.unless_none(3)) {
                              auto map = convert_param(metadata, "metadata", py_dict_to_meta_map);
                              if (!map) return nullptr;
                              contract.metadata = std::move(*map);
                            }
                            auto observation = optional_spec(bound[4]);
                            auto action = optional_spec(bound[5]);
                            if (!observation || !action) return nullptr;
                            // Unwraps the outer result only. An absent space is assigned as an
                            // empty optional, so the record still shows that no space was given.
                            contract.observation_space = std::move(*observation);
                            contract.action_space = std::move(*action);
                            auto object = env_contract_from_proto(contract);
                            return object ? object->release() : nullptr;
                          });
}

// sample_spec_seeded(spec, seed, count): the first `count` samples of one
// generator seeded with `seed`, decoded with the Tensor leaf.
constexpr std::array<std::string_view, 3> kSeededParams{"spec", "seed", "count"};
constexpr Signature kSeededSignature{"sample_spec_seeded", kSeededParams, 3, {}};

// Makes sampling repeatable for tests: the same spec, seed and count give the same list. Each
// sample is drawn as a C++ value, decoded to Python by the same spec, and appended in draw order.
PyObject* hook_sample_spec_seeded(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kSeededSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto spec = convert_param(bound[0], "spec", downcast_space_spec);
                            if (!spec) return nullptr;
                            auto seed = convert_param(bound[1], "seed", convert_int64);
                            auto count = convert_param(bound[2], "count", convert_int64);
                            if (!seed || !count) return nullptr;
                            // A negative seed wraps to its unsigned form, so -1 becomes
                            // 18446744073709551615. The generator is made once, outside the loop,
                            // and each draw advances it; seeding inside the loop would repeat the
                            // first sample `count` times. With one seed, a count of 2 gives the
                            // first two samples of a count of 5.
                            spaces::SampleRng rng = spaces::seed_generator(static_cast<std::uint64_t>(*seed));
                            PyRef samples = PyRef::steal(PyList_New(0));
                            if (!samples) return nullptr;
                            // A count of zero or less skips the loop and returns an empty list.
                            for (std::int64_t i = 0; i < *count; ++i) {
                              auto value = spaces::sample_spec((*spec)->spec, rng);
                              if (!value) {
                                // The sampler reports its failure as a C++ value and sets no
                                // Python exception, so one has to be raised before null is
                                // returned. Samples already drawn are freed with the list.
                                raise(PyExc_ValueError, spaces::fmt_validation_error(value.error()));
                                return nullptr;
                              }
                              auto object = value_to_py(*value, (*spec)->spec, tensor_leaf_fn());
                              if (!object || PyList_Append(samples.get(), object->get()) != 0) return nullptr;
                            }
                            return samples.release();
                          });
}

// space_spec(description): a SpaceSpec over the described record, unvalidated.
PyObject* hook_space_spec(PyObject*, PyObject* description) {
  // Errors from here concern the form of the description, such as an unknown kind. Whether the
  // values make sense as a space is not checked, which lets a test build specs that validation
  // would refuse.
  auto spec = spec_from_description(description);
  if (!spec) return nullptr;
  auto object = py_space_spec_new(std::move(*spec));
  return object ? object->release() : nullptr;
}

// `space_spec` takes one object and uses METH_O; the other two have defaults or named parameters
// and need the fastcall flags with keywords. Flags and function form must agree, because CPython
// calls through the pointer as the flags say.
PyMethodDef kSpacesHooks[] = {
    {"space_spec", hook_space_spec, METH_O, "space_spec(description)\n--\n\n"},
    {"env_contract", as_py_cfunction<hook_env_contract>(), METH_FASTCALL | METH_KEYWORDS,
     "env_contract(id, num_envs=1, render_mode='', metadata=None, observation_space=None, action_space=None)\n--\n\n"},
    {"sample_spec_seeded", as_py_cfunction<hook_sample_spec_seeded>(), METH_FASTCALL | METH_KEYWORDS,
     "sample_spec_seeded(spec, seed, count)\n--\n\n"},
};

}  // namespace

// Returns a view of the static table with its length, which matters because the table has no
// terminating null entry.
std::span<PyMethodDef> spaces_hook_definitions() { return kSpacesHooks; }

}  // namespace tavrel::python::testing
