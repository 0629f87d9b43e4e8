// CommandContext: what one command of the command line runs with.
//
// Built by cli_main for the one command it dispatches and dropped with it.
// Every command writes to standard output with its style; only the error
// report (cli_main) and the viewtest diagnostic write to standard error.
#pragma once

#include <expected>

#include "base/runtime.h"
#include "cli/cli_error.h"
#include "cli/cli_main.h"
#include "cli/config_store.h"
#include "cli/output_stream.h"
#include "cli/stream_style.h"

namespace tavrel::cli {

struct CommandContext {
  base::Runtime& rt;
  OutputStream& out;
  StreamStyle out_style;
  OutputStream& err;
  // Loaded for every command but version and viewtest.
  ConfigStore* store = nullptr;
  CliHost host;

  // The loaded account state; its absence is a broken invariant of the
  // dispatch, not something a user can cause.
  std::expected<ConfigStore*, CliError> profile_state();
};

}  // namespace tavrel::cli
