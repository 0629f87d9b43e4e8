// Sleeper: how a command waits between polls, so the sign-in's pacing can be
// driven by a test clock. The system sleeper suspends the coroutine on the
// runtime's timer (base::sleep_for) and keeps no thread busy.
#pragma once

#include <chrono>

#include <asio.hpp>

namespace tavrel::cli {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// The process's sleeper over base::sleep_for; lives for the whole process.
Sleeper& system_sleeper();

}  // namespace tavrel::cli
