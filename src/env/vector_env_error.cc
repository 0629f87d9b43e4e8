// SpaceError to EnvError.
#include "env/vector_env_error.h"

namespace tavrel::env {

wire::EnvError space_error_to_env_error(const spaces::SpaceError& error) {
  // One test decides both code and recoverability, so the two cannot disagree; each kind other
  // than Runtime counts as recoverable.
  const bool runtime = error.kind == spaces::SpaceErrorKind::Runtime;
  return wire::EnvError{runtime ? wire::ErrorCode::Internal : wire::ErrorCode::InvalidAction,
                        error.text, !runtime, std::nullopt};
}

}  // namespace tavrel::env
