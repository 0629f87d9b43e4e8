// InterruptCheckpoint: how a command makes sure that a Ctrl+C pressed
// before a step it cannot take back (storing a sign-in) ends the command
// before that step, however late its host looks at signals.
//
// The host of the command line inside Python looks at signals on its own
// thread, once per tick, and cancels the command (asio terminal
// cancellation) when a handler raised. Between a Ctrl+C and that tick the
// command goes on; a command about to commit therefore awaits settle(),
// which completes once the host has looked at signals at least once after
// the call began. When that look ends the command, the wait throws
// operation_aborted and the command unwinds before its commit. A host
// without one (the standalone driver, most tests) leaves the command's
// checkpoint null and nothing waits.
//
// Ownership and threads: the host owns it for the command's whole run;
// settle() is awaited on the command's coroutine.
#pragma once

#include <asio.hpp>

namespace tavrel::cli {

class InterruptCheckpoint {
 public:
  virtual ~InterruptCheckpoint() = default;
  virtual asio::awaitable<void> settle() = 0;
};

}  // namespace tavrel::cli
