// io_context_of / context_executor: the io_context under any executor of
// the system (a strand, a span executor, a caller's loop), and its plain
// executor.
//
// For work that may run on any of the io_context's threads and only hands
// its result on, such as a deadline timer's handler that claims a waiter:
// bound to the waiting coroutine's own executor, a timer cancelled after the
// operation won would come back through that executor, and when that is a
// thread serving a call it is woken for nothing.
#pragma once

#include <asio.hpp>

namespace tavrel::base {

// Every executor of the system runs over a Runtime's io_context.
inline asio::io_context& io_context_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

inline asio::io_context::executor_type context_executor(const asio::any_io_executor& executor) {
  return io_context_of(executor).get_executor();
}

}  // namespace tavrel::base
