// The Python side of a served route's custom inputs and custom encodings:
// the callables a model's configure_fn handed over, called back by the
// adapter application.
//
// Both are immutable once built and shared by the route and the adapter
// application; any number of lanes may call them at once, serialised only
// by the interpreter lock, which each call takes for itself. Their Python
// references may be dropped on any thread (PyRef defers a drop made
// without the lock).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "adapters/custom_input_provider.h"
#include "adapters/encoding_hooks.h"
#include "python/core/py_ref.h"

namespace tavrel::python {

// Transform name (compared exactly) to the Python object registered for it,
// normally a callable taking one dict and returning one value.
class CustomTransformRegistry final : public adapters::CustomInputProvider {
 public:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Transforms = std::unordered_map<std::string, PyRef, NameHash, std::equal_to<>>;

  explicit CustomTransformRegistry(Transforms transforms) : transforms_(std::move(transforms)) {}

  // The transform registered as `transform` called with the observation as
  // a dict (keys in ascending order), its result converted back; the input
  // name plays no part. An unknown name fails with "no custom transform
  // registered for '{transform}'" without taking the lock; a raising or
  // unconvertible call with the exception's text.
  std::expected<std::optional<adapters::Value>, std::string> provide(
      std::string_view input_name, std::string_view transform,
      const adapters::ObservationMap& observation) const override;

 private:
  Transforms transforms_;
};

// The observation hook and the action hook of a served route, each optional.
// A hook is called with the value as a Python object and its result
// replaces the value; without the hook the value stays and no lock is
// taken. A failure (the exception's text) leaves the value unchanged.
class EncodingHooks final : public adapters::EncodingHooks {
 public:
  EncodingHooks(PyRef observation_hook, PyRef action_hook)
      : observation_hook_(std::move(observation_hook)), action_hook_(std::move(action_hook)) {}

  std::expected<void, std::string> apply_obs_encodings(adapters::Value& model_input) const override;
  // The action space plays no part: the hook sees only the value.
  std::expected<void, std::string> apply_action_encodings(adapters::Value& action,
                                                          const spaces::SpaceSpec& action_space) const override;

 private:
  PyRef observation_hook_;
  PyRef action_hook_;
};

// The provider of a plan applied outside a served route: it answers no value
// for every custom input.
using NoCustomTransforms = adapters::NoCustomInputProvider;

}  // namespace tavrel::python
