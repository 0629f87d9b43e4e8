// ServeOptions: how one serve call of a service runs, the same record for
// the environment service, the model service and the Python server objects.
//
// Every timeout is optional and an absent one stays absent: no default is
// put in its place here. Each server decides what an absent timeout means
// (the environment server drains and closes for 5 s unless told otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrel::wire {

struct ServeOptions {
  // Whether a remote Shutdown call is honoured; a server may still turn it
  // on from its own environment variable.
  bool allow_remote_shutdown = false;
  // Shutdown once no client session has been open for this long.
  std::optional<std::chrono::nanoseconds> idle_timeout_seconds;
  // How long open calls may take to end once shutdown is requested.
  std::optional<std::chrono::nanoseconds> drain_timeout_seconds;
  // How long the served object's close may take when serving ends.
  std::optional<std::chrono::nanoseconds> close_timeout_seconds;
  // Requests one Join stream may run at once (the model service only).
  std::optional<std::uint32_t> join_concurrency;
};

}  // namespace tavrel::wire
