// Test support: one gRPC call over cleartext HTTP/2 through nghttp2's
// client session, keeping every header and trailer of the answer the
// moment it arrives, whatever happens to the stream afterwards.
//
// A server may answer a call from its headers alone, before it has read
// the body, and then reset the stream (HTTP/2 allows it and tells clients
// to keep the answer; gRPC core does it for a compression it has turned
// off, the relay for a message announced over the limit). A client that
// only looks at the answer once its upload is done can lose it (libcurl
// does, under load). This one reads what arrives while it sends: frames
// are taken in as soon as the socket has them, the body goes out only as
// the windows allow, and a stream reset ends the upload, not the answer.
//
// Test code, never part of the product library.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrel::wire::testing {

struct Http2Call {
  std::string path;
  // The body: these bytes, then `zeros` zero bytes made up as they are
  // sent; then the end of the stream, or with `hold_open` nothing more
  // while the stream stays open.
  std::string body;
  std::uint64_t zeros = 0;
  bool hold_open = false;
  // "name: value" lines added to the request headers.
  std::vector<std::string> extra_headers;
  std::chrono::milliseconds timeout{30'000};
};

struct Http2Answer {
  bool connected = false;
  long http_status = 0;
  // Response headers and trailers together (pseudo-headers left out).
  std::multimap<std::string, std::string> headers;
  std::string body;
  bool ended = false;        // a header block ended the stream
  bool reset = false;        // the stream was reset
  std::uint32_t reset_code = 0;
  bool timed_out = false;
  std::uint64_t body_sent = 0;
};

// Connects to 127.0.0.1:`port`, makes the call and returns once the stream
// is closed, the connection has ended, or the timeout has passed.
Http2Answer http2_session_call(int port, const Http2Call& call);

}  // namespace tavrel::wire::testing
