// Building the service's context around a backend.
#include "env/server/internal/served_env.h"

#include <algorithm>
#include <limits>

#include "env/server/env_validation_policy.h"

namespace tavrel::env {

ServedEnv::ServedEnv(std::unique_ptr<VectorEnv> backend, wire::EnvContract contract)
    : ServedEnv(std::move(backend), std::move(contract), validation_policy_from_env()) {}

ServedEnv::ServedEnv(std::unique_ptr<VectorEnv> backend_in, wire::EnvContract contract_in,
                     spaces::ValidationPolicy policy_in)
    : backend(std::move(backend_in)), contract(std::move(contract_in)), policy(policy_in) {
  // Reads the member, because backend_in was moved from in the initialiser list; a null backend
  // would be dereferenced here.
  const std::uint64_t lanes = backend->num_envs();
  // The minimum is taken in 64 bits before narrowing: 2^40 lanes become 4294967295, where a bare
  // cast would give 0.
  num_envs = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(lanes, std::numeric_limits<std::uint32_t>::max()));
  autoreset_mode = contract.autoreset_mode;
}

}  // namespace tavrel::env
