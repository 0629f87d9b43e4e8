// poll_until: a test coroutine's wait for a condition it cannot be woken by,
// such as a log line or a counter another thread raises.
//
// Test code, never part of the product library: its body is in
// poll_until.cc, compiled once into the test-support library.
#pragma once

#include <functional>

#include <asio.hpp>

namespace tavrel::env::testing {

// Suspends (never blocking its thread) until `holds()` is true, looking
// every 5 ms, for 30 s at most: a bound against a hang only. Returns whether
// it held.
asio::awaitable<bool> poll_until(std::function<bool()> holds);

}  // namespace tavrel::env::testing
