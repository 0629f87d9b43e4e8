// The engine's ConfigureHook over a PyModel's configure_fn: each route the
// engine resolves asks it, on the runtime's blocking pool, for the served
// route of that environment.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/runtime.h"
#include "model/engine/served_route.h"
#include "python/core/py_ref.h"

namespace tavrel::python {

class PyConfigureHook final : public model::ConfigureHook, public std::enable_shared_from_this<PyConfigureHook> {
 public:
  // `runtime` runs the calls and must outlive the hook.
  PyConfigureHook(base::Runtime& runtime, PyRef configure_fn)
      : runtime_(runtime), configure_fn_(std::move(configure_fn)) {}

  // The served route configure_fn gives for the contract's spaces, or none
  // when it returned None. Failures (Internal): the exception's text, or
  // "configure task panicked: {e}" when the task itself failed. The call
  // keeps its own reference to the hook and copies of the contract, so an
  // abandoned wait leaves it to finish on its blocking thread.
  asio::awaitable<std::expected<std::optional<model::ServedRoute>, wire::ServiceError>> configure(
      const std::string& env_id, const wire::EnvContract& contract) override;

 private:
  base::Runtime& runtime_;
  const PyRef configure_fn_;
};

}  // namespace tavrel::python
