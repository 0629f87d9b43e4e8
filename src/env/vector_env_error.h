// The one rule by which a backend's failure becomes the EnvError of a reply.
#pragma once

#include "spaces/space_error.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// The runtime-error kind becomes Internal, not recoverable; the
// invalid-space and invalid-value kinds become InvalidAction, recoverable.
// The message is the error's bare text, without the kind's prefix that its
// display form adds; no debug info. Never fails.
wire::EnvError space_error_to_env_error(const spaces::SpaceError& error);

}  // namespace tavrel::env
