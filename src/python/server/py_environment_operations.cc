// The env::SingleEnv and env::VectorEnv faces of the two Python environment
// backends: each operation is the backend operation of
// backend_operations.h over the record and the bound runtime.
#include "python/server/py_environment.h"

#include <fmt/format.h>

#include "python/server/backend_operations.h"

namespace tavrel::python {
namespace {

// Gathers what one operation needs from the record and the bound runtime. The environment goes in
// as the plain pointer from get() while the record keeps ownership, so the backend has to outlive
// the operation given the view.
BackendView view_of(PyEnvBackend& record, base::Runtime& runtime) {
  return BackendView{runtime,       record.env.get(), record.observation_space, record.action_space,
                     record.num_envs, record.vector_api, record.native_values,    record.policy,
                     record.warned,   record.profiler, record.last_call_timings};
}

// The failure of an operation on a backend that was never bound to a runtime.
template <class T>
asio::awaitable<env::BackendResult<T>> unbound_backend(std::string_view op) {
  // An asio awaitable starts only when awaited, so the caller sees this failure at the await and
  // not at the call. The op view is read that late too, which works because the callers pass
  // string literals.
  co_return std::unexpected(spaces::SpaceError::runtime(fmt::format("{} task panicked: {}", op, kNoRuntimeBoundText)));
}

}  // namespace

// A plain function, not a coroutine: the runtime check and the view happen at the call, and the
// awaitable of the chosen operation is handed back. Binding a runtime between the call and the
// await therefore changes nothing.
asio::awaitable<env::BackendResult<env::SingleReset>> PyEnvironment::reset(std::optional<std::uint64_t> seed,
                                                                           std::optional<wire::InfoMap> options,
                                                                           std::int64_t /*timeout_ms*/) {
  // Must come before view_of, whose argument dereferences runtime_.
  if (runtime_ == nullptr) return unbound_backend<env::SingleReset>("reset");
  return single_env_reset(view_of(record_, *runtime_), seed, std::move(options));
}

asio::awaitable<env::BackendResult<env::SingleStep>> PyEnvironment::step(std::optional<spaces::ValueTree> action,
                                                                         std::int64_t /*timeout_ms*/) {
  if (runtime_ == nullptr) return unbound_backend<env::SingleStep>("step");
  return single_env_step(view_of(record_, *runtime_), std::move(action));
}

asio::awaitable<env::BackendResult<env::RenderFrame>> PyEnvironment::render(std::optional<std::uint32_t> env_index,
                                                                            std::int64_t /*timeout_ms*/) {
  if (runtime_ == nullptr) return unbound_backend<env::RenderFrame>("render");
  return single_env_render(view_of(record_, *runtime_), env_index);
}

// Changes neither runtime_ nor the ownership of the record, so a repeated close is passed on just
// like the first.
asio::awaitable<env::BackendResult<void>> PyEnvironment::close() {
  if (runtime_ == nullptr) return unbound_backend<void>("close");
  return single_env_close(view_of(record_, *runtime_));
}

// The lane indices stop here: vector_env_reset receives the seeds and options without them.
asio::awaitable<env::BackendResult<env::VectorReset>> PyVectorEnvironment::reset(
    std::vector<std::uint64_t> seeds, std::optional<wire::InfoMap> options, std::vector<std::int32_t> /*env_indices*/,
    std::int64_t /*timeout_ms*/) {
  if (runtime_ == nullptr) return unbound_backend<env::VectorReset>("reset");
  return vector_env_reset(view_of(record_, *runtime_), std::move(seeds), std::move(options));
}

asio::awaitable<env::BackendResult<env::VectorStep>> PyVectorEnvironment::step(std::vector<spaces::ValueTree> actions,
                                                                               std::int64_t /*timeout_ms*/) {
  if (runtime_ == nullptr) return unbound_backend<env::VectorStep>("step");
  return vector_env_step(view_of(record_, *runtime_), std::move(actions));
}

// Unlike the lane indices of reset, env_index is passed on to the backend operation.
asio::awaitable<env::BackendResult<env::RenderFrame>> PyVectorEnvironment::render(
    std::optional<std::uint32_t> env_index, std::int64_t /*timeout_ms*/) {
  if (runtime_ == nullptr) return unbound_backend<env::RenderFrame>("render");
  return vector_env_render(view_of(record_, *runtime_), env_index);
}

// Success carries a list of episode records, where the single backend's close carries no value,
// hence the different template argument for the unbound failure.
asio::awaitable<env::BackendResult<std::vector<env::EpisodeRecord>>> PyVectorEnvironment::close() {
  if (runtime_ == nullptr) return unbound_backend<std::vector<env::EpisodeRecord>>("close");
  return vector_env_close(view_of(record_, *runtime_));
}

}  // namespace tavrel::python
