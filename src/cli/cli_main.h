// cli_main: the body of the `tavrel` command line.
//
// It decides colour per stream, parses "tavrel" followed by the given words,
// answers help, version and usage errors itself, loads the account state for
// every command but `version` and `viewtest`, runs one command and turns a
// failed command into the error report on standard error. The outcome is an
// exit status: 0 success or help/version asked for, 1 an error report (or a
// command's own status), 2 a usage error. It is an error value only when the
// error report or the parser's text could not be written.
//
// Runs as one coroutine on `rt`; blocking work (files, the credential store,
// transfers, standard input) goes to its blocking pool. The streams must
// outlive the call; they are written from this one coroutine in order and are
// not flushed at its end.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/runtime.h"
#include "cli/cli_error.h"
#include "cli/interrupt_checkpoint.h"
#include "cli/output_stream.h"
#include "base/clock.h"
#include "cli/secret_backend.h"
#include "cli/sleeper.h"

namespace tavrel::cli {

// What a command line run uses of its host beyond its streams. Tests replace
// the parts here; the Python bridge and the driver keep the defaults.
struct CliHost {
  // The OS credential store; the process's when null.
  SecretStoreSlot* secret_store = nullptr;
  // The sign-in's pacing; the system clock and sleeper when null.
  const base::Clock* clock = nullptr;
  Sleeper* sleeper = nullptr;
  // Where the credential helper reads Docker's request.
  int stdin_fd = 0;
  // The host's signal checks, settled before a sign-in is stored; none
  // when null.
  InterruptCheckpoint* interrupts = nullptr;
};

// `args` are the words after the program name.
asio::awaitable<std::expected<int, CliError>> cli_main(base::Runtime& rt, std::vector<std::string> args,
                                                       OutputStream& out, OutputStream& err, bool out_is_terminal,
                                                       bool err_is_terminal, CliHost host = {});

}  // namespace tavrel::cli
