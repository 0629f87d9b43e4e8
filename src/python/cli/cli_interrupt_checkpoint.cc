#include "python/cli/cli_interrupt_checkpoint.h"

#include <chrono>
#include <cstdint>

#include "base/timed.h"

namespace tavrel::python {

asio::awaitable<void> CliInterruptCheckpoint::settle() {
  // A tick is 100 ms: looking ten times as often costs nothing and adds
  // little to the wait.
  constexpr auto kLook = std::chrono::milliseconds(10);
  const std::uint64_t begun = ledger_.begun();
  while (ledger_.passed() <= begun) co_await base::sleep_for(kLook);
}

}  // namespace tavrel::python
