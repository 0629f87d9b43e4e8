// The events a serve call's client sessions report to its idle watcher.
//
// Each Join session (environment service) or Join stream (model service)
// sends `Started` as it begins and `Ended` when it ends for any reason. The
// channel is unbounded so a session never waits to report; once the watcher
// is gone, sends are dropped silently.
#pragma once

#include <cstdint>

#include "base/unbounded_channel.h"

namespace tavrel::wire {

enum class SessionActivity : std::uint8_t {
  Started = 0,
  Ended = 1,
};

// The sending end the services hold (one clone per open session).
using SessionActivitySender = base::UnboundedSender<SessionActivity>;
using SessionActivityReceiver = base::UnboundedReceiver<SessionActivity>;

}  // namespace tavrel::wire
