// Test support: a plain TCP connection to a port on 127.0.0.1, for the
// tests that write their own bytes to a server or only ask whether its port
// still takes connections.
//
// Test code, never part of the product library.
#pragma once

namespace tavrel::wire::testing {

// A blocking, close-on-exec socket connected to 127.0.0.1:`port`; -1 when
// the socket or the connect failed. The caller closes it.
int connect_loopback(int port);

// Whether a connect to 127.0.0.1:`port` fails: what a server whose listener
// has closed shows. A connection that is made is closed at once.
bool loopback_port_refuses(int port);

}  // namespace tavrel::wire::testing
