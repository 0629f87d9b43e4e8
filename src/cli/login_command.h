// `tavrel login`: signs a profile in by the OAuth 2.0 device authorization
// grant and records the platform, the identity and the tokens.
//
// Polling paces itself on `clock` and `sleeper` (the system's unless a test
// gives others); deadline and interval arithmetic saturates, so any
// `expires_in` or `interval` a provider sends is safe. Nothing is stored
// before the user has approved and the waiting line is closed, nor once
// the host has seen a Ctrl+C pressed before the store.
#pragma once

#include <expected>

#include <asio.hpp>

#include "base/clock.h"
#include "base/runtime.h"
#include "cli/cli_error.h"
#include "cli/command_grammar.h"
#include "cli/config_store.h"
#include "cli/interrupt_checkpoint.h"
#include "cli/output_stream.h"
#include "cli/sleeper.h"
#include "cli/stream_style.h"

namespace tavrel::cli {

struct LoginPacing {
  const base::Clock& clock;
  Sleeper& sleeper;
  // Settled right before the sign-in is stored, so a Ctrl+C already
  // pressed ends the login with nothing stored; none when null.
  InterruptCheckpoint* interrupts = nullptr;
};

asio::awaitable<std::expected<void, CliError>> login_command(base::Runtime& rt, const LoginArgs& args,
                                                             ConfigStore& store, OutputStream& out,
                                                             StreamStyle style, LoginPacing pacing);

}  // namespace tavrel::cli
