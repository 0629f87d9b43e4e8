// What a process forked from one that ran this system's threads may still
// use.
//
// fork() copies the memory but only the forking thread. A child of a
// process that started gRPC or a shared runtime inherits their state (locks
// held by threads it does not have, queues no thread polls, and the
// parent's own epoll sets, wake-up descriptors and sockets, which stay
// shared with the parent) without the threads that drive it, and gRPC 1.51
// cannot be started again in it. Whatever starts such state marks the
// process; in a child forked after the mark, at any depth, the layers above
// refuse their network work at once and leak, rather than release, what
// they inherited, so nothing the child does reaches the parent.
//
// Threads: every function from any thread; the fork handlers only store
// plain flags.
#pragma once

#include <string_view>

namespace tavrel::base {

// The text of the refusal in such a child.
inline constexpr std::string_view kForkedChildText =
    "this process was forked after its parent started tavrel's network threads, and gRPC cannot run in a forked "
    "child: create tavrel clients and servers in processes started with the 'spawn' or 'forkserver' start "
    "method (multiprocessing.get_context('spawn')), or before the parent first uses the network";

// Marks this process as running state a forked child cannot use (gRPC's,
// a shared runtime's). Sticky, and inherited by every later child.
void mark_fork_unsafe_threads_started() noexcept;

// True in a process forked, at any depth, after the mark was made in one
// of its ancestors (or in itself before a fork it is the child of).
bool forked_after_threads_started() noexcept;

// Puts the fork handlers in place; later calls do nothing. The mark does it
// too; a caller that must see forks before any mark calls it early.
void watch_forks() noexcept;

}  // namespace tavrel::base
