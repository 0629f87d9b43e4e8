// task_strand: a fresh strand for one top-level task.
//
// The runtime's io_context is run by several threads. A coroutine that races
// two operations (asio's `||`, base::race) has branches that complete, and
// emit cancellation into each other, from whichever thread resumes them;
// asio's cancellation slots are not thread-safe, so two branches finishing at
// once on two threads corrupt them. Every task is therefore spawned on a
// strand of its own: its branches are serialised, while different tasks still
// run in parallel.
#pragma once

#include <utility>

#include <asio.hpp>

#include "base/caller_loop.h"
#include "base/executor_target.h"

namespace tavrel::base {

// A new strand over the io_context behind `executor`, looking through any
// strands around it, so a task spawned from inside another gets a strand of
// its own, never one nested in the spawner's. Any other executor kind gets a
// strand over itself.
inline asio::any_io_executor task_strand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  asio::any_io_executor inner = executor;
  for (;;) {
    if (const auto* strand = executor_target<asio::strand<IoExecutor>>(inner)) {
      return asio::make_strand(strand->get_inner_executor());
    }
    if (const auto* strand = executor_target<asio::strand<asio::any_io_executor>>(inner)) {
      asio::any_io_executor next = strand->get_inner_executor();
      inner = std::move(next);
      continue;
    }
    if (const auto* io = executor_target<IoExecutor>(inner)) return asio::make_strand(*io);
    // A task spawned from one that a blocked caller runs stays on the
    // caller's loop (its strand fits an any_io_executor without a heap block).
    if (const auto* strand = executor_target<asio::strand<CallerLoopExecutor>>(inner)) {
      return asio::make_strand(strand->get_inner_executor());
    }
    if (const auto* on_loop = executor_target<CallerLoopExecutor>(inner)) return asio::make_strand(*on_loop);
    return asio::make_strand(inner);
  }
}

// True when `executor` is a strand of one of the executors the runtime runs.
inline bool is_strand(const asio::any_io_executor& executor) {
  return executor_target<asio::strand<CallerLoopExecutor>>(executor) != nullptr ||
         executor_target<asio::strand<asio::io_context::executor_type>>(executor) != nullptr ||
         executor_target<asio::strand<asio::any_io_executor>>(executor) != nullptr;
}

// The strand for an operation that a coroutine starts and then only waits
// for (a race, a guarded call): `executor` itself when it is a strand already,
// so the two never run at once and no strand is made and torn down per
// operation; any other executor gets a strand over itself.
inline asio::any_io_executor strand_beside(const asio::any_io_executor& executor) {
  if (is_strand(executor)) return executor;
  return asio::make_strand(executor);
}

}  // namespace tavrel::base
