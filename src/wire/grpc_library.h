// Keeps the gRPC library initialised, and its shared callback queue open,
// for the rest of the process.
//
// gRPC C++ initialises its core when the first channel or server is made and
// shuts it down, asynchronously, when the last one is gone. A process that
// makes and drops servers and clients one after another (a Python session, a
// test binary) then races a new initialisation against the previous shutdown,
// which can trip gRPC's internal reference counts and abort the process.
//
// The callback calls of every channel and server run on one completion
// queue that gRPC 1.51 shares process-wide (where its I/O manager has no
// background poller, as with epoll on Linux) together with the threads that
// poll it. The queue counts the channels and servers using it and is torn
// down when the count reaches zero: the releasing thread shuts it down,
// joins the polling threads and frees it. When that release happens on one
// of the polling threads themselves (a call's final callback dropping the
// last reference to its channel), that thread cannot join itself: it frees
// the queue and then goes on polling it, and the queue's memory is released
// a second time when the server that registered it is destroyed ("double
// free", gRPC's "ref_counted.h:183 assertion failed: prior > 0", SIGSEGV on
// a "nexting_thread"). Holding one reference for the process lifetime means
// the count never reaches zero, so that teardown never runs.
#pragma once

namespace tavrel::wire {

// Takes the process-wide gRPC initialisation and a process-wide reference to
// gRPC's shared callback queue, once; later calls do nothing. Thread-safe.
// Called by everything here that makes a callback call, or a server with
// a callback service.
void keep_grpc_initialized();

// Takes the process-wide gRPC initialisation only, once. Servers without
// callback services, and client calls on ClientQueue (client_queue.h), need
// no more: a process that only serves or only connects that way then has no
// callback queue and none of its polling threads, which would otherwise
// take turns with the thread serving a call (or a caller) at polling its
// sockets and hand each event over to it.
void keep_grpc_core_initialized();

}  // namespace tavrel::wire
