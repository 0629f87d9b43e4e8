// The command line's InterruptCheckpoint inside Python: settle() waits,
// on the command's coroutine and holding no thread, until the run_cli
// wait has passed a signal check that began after the call (see
// SignalCheckLedger). When that check raised instead (Ctrl+C), run_cli
// abandons the command and the wait throws operation_aborted.
//
// Ownership and threads: run_cli owns it, with the ledger, for the
// command's run; settle() runs on the command's executor.
#pragma once

#include <asio.hpp>

#include "cli/interrupt_checkpoint.h"
#include "python/client/signal_check_ledger.h"

namespace tavrel::python {

class CliInterruptCheckpoint final : public cli::InterruptCheckpoint {
 public:
  explicit CliInterruptCheckpoint(const SignalCheckLedger& ledger) : ledger_(ledger) {}
  asio::awaitable<void> settle() override;

 private:
  const SignalCheckLedger& ledger_;
};

}  // namespace tavrel::python
