// Test support: hand-framed gRPC requests over cleartext HTTP/2, for what
// the typed clients never send: empty bodies, several messages in a unary
// body, odd paths, oversized or malformed messages, raw trailers-only
// answers. post_grpc and post_grpc_streamed go through the nghttp2 session
// client (http2_session_testing.h); the libcurl pieces below serve a test
// that streams a body of its own making through libcurl.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "wire/http2_session_testing.h"

namespace tavrel::wire::testing {

// One gRPC message frame: flag byte, 4-byte big-endian length, payload.
inline std::string grpc_frame(std::string_view payload, bool compressed = false) {
  std::string out;
  out.reserve(payload.size() + 5);
  out.push_back(compressed ? '\1' : '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(payload);
  return out;
}

// The value of a grpc-message header as text.
inline std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Http2Reply {
  CURLcode result = CURLE_OK;
  long http_status = 0;
  // Headers and trailers together, keys lower-cased.
  std::multimap<std::string, std::string> headers;
  std::string body;

  bool has(std::string_view key) const { return headers.find(std::string(key)) != headers.end(); }
  std::string get(std::string_view key) const {
    auto it = headers.find(std::string(key));
    return it == headers.end() ? std::string() : it->second;
  }
};

inline size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

inline size_t collect_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string key(line.substr(0, colon));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<std::multimap<std::string, std::string>*>(user)->emplace(key, std::string(value));
  }
  return size * count;
}

// A request body made up as it is sent: a 5-byte gRPC prefix announcing
// `announced` bytes, then `sent` zero bytes, then the end of the stream or,
// with `hold_open`, nothing more while the stream stays open (so a server
// must answer from what it has, not from the end of the body).
struct StreamedBody {
  std::uint32_t announced = 0;
  std::uint64_t sent = 0;
  bool hold_open = false;
  bool compressed = false;
};

struct StreamedBodyState {
  std::string prefix;
  std::uint64_t remaining = 0;
  bool hold_open = false;
};

inline size_t read_streamed_body(char* buffer, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamedBodyState*>(user);
  const size_t room = size * count;
  if (!state->prefix.empty()) {
    const size_t n = std::min(room, state->prefix.size());
    std::memcpy(buffer, state->prefix.data(), n);
    state->prefix.erase(0, n);
    return n;
  }
  if (state->remaining > 0) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(room, state->remaining));
    std::memset(buffer, 0, n);
    state->remaining -= n;
    return n;
  }
  return state->hold_open ? CURL_READFUNC_PAUSE : 0;
}

// What the session client saw, in the reply's terms: CURLE_OK once an
// answer came (its trailers, or a trailers-only answer), else why not.
inline Http2Reply reply_of(Http2Answer answer) {
  Http2Reply reply;
  reply.http_status = answer.http_status;
  reply.headers = std::move(answer.headers);
  reply.body = std::move(answer.body);
  if (!answer.connected) {
    reply.result = CURLE_COULDNT_CONNECT;
  } else if (answer.ended) {
    reply.result = CURLE_OK;
  } else if (answer.timed_out) {
    reply.result = CURLE_OPERATION_TIMEDOUT;
  } else if (answer.reset) {
    reply.result = CURLE_HTTP2_STREAM;
  } else {
    reply.result = CURLE_GOT_NOTHING;
  }
  return reply;
}

// POSTs `body` to http://127.0.0.1:{port}{path} as a gRPC request, giving
// up after `timeout`. Through the session client (http2_session_testing.h):
// an answer the server gives before it has read the body is kept.
inline Http2Reply post_grpc(int port, const std::string& path, const std::string& body,
                            const std::vector<std::string>& extra_headers = {},
                            std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return reply_of(http2_session_call(
      port, Http2Call{.path = path, .body = body, .zeros = 0, .hold_open = false, .extra_headers = extra_headers,
                      .timeout = timeout}));
}

// POSTs a StreamedBody to http://127.0.0.1:{port}{path} as a gRPC request,
// giving up after `timeout`; as post_grpc.
inline Http2Reply post_grpc_streamed(int port, const std::string& path, StreamedBody body,
                                     const std::vector<std::string>& extra_headers = {},
                                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
  std::string prefix(1, body.compressed ? '\1' : '\0');
  for (int shift = 24; shift >= 0; shift -= 8) prefix.push_back(static_cast<char>((body.announced >> shift) & 0xFF));
  return reply_of(http2_session_call(port, Http2Call{.path = path,
                                                     .body = std::move(prefix),
                                                     .zeros = body.sent,
                                                     .hold_open = body.hold_open,
                                                     .extra_headers = extra_headers,
                                                     .timeout = timeout}));
}

}  // namespace tavrel::wire::testing
