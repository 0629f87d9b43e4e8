// io_context_of: the io_context under any executor of the system (a
// strand, a span executor, a caller's loop), for what belongs to the
// context rather than to one executor of it (its DeadlineWatch, a server's
// completion-queue loops).
#pragma once

#include <asio.hpp>

namespace tavrel::base {

// Every executor of the system runs over a Runtime's io_context.
inline asio::io_context& io_context_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace tavrel::base
