// Keeps the gRPC library initialised for the rest of the process.
//
// gRPC C++ initialises its core when the first channel or server is made and
// shuts it down, asynchronously, when the last one is gone. A process that
// makes and drops servers and clients one after another (a Python session, a
// test binary) then races a new initialisation against the previous shutdown,
// which can trip gRPC's internal reference counts and abort the process.
// Holding one initialisation for the process lifetime removes the cycle.
#pragma once

namespace tavrel::wire {

// Takes the process-wide gRPC initialisation once; later calls do nothing.
// Thread-safe. Called by everything here that makes a channel or a server.
void keep_grpc_initialized();

}  // namespace tavrel::wire
