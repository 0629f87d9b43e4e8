// Test support: hand-framed gRPC requests over cleartext HTTP/2 (libcurl with
// prior knowledge), for what the typed clients never send: empty bodies,
// several messages in a unary body, odd paths, oversized or malformed
// messages, raw trailers-only answers.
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

// One attempt of post_grpc below.
inline Http2Reply post_grpc_once(int port, const std::string& path, const std::string& body,
                            const std::vector<std::string>& extra_headers = {},
                            std::chrono::seconds timeout = std::chrono::seconds(120)) {
  Http2Reply reply;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/grpc");
  headers = curl_slist_append(headers, "te: trailers");
  for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.http_status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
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

// One attempt of post_grpc_streamed below.
inline Http2Reply post_grpc_streamed_once(int port, const std::string& path, StreamedBody body,
                                     const std::vector<std::string>& extra_headers = {},
                                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
  StreamedBodyState state;
  state.prefix.push_back(body.compressed ? '\1' : '\0');
  for (int shift = 24; shift >= 0; shift -= 8) state.prefix.push_back(static_cast<char>((body.announced >> shift) & 0xFF));
  state.remaining = body.sent;
  state.hold_open = body.hold_open;

  Http2Reply reply;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/grpc");
  headers = curl_slist_append(headers, "te: trailers");
  for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &read_streamed_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, &state);
  // A body of known length ends with its last bytes: the frame that carries
  // them also ends the stream, so a server answering at once is not reset
  // while libcurl still has an empty closing frame to send (see
  // lost_early_answer).
  if (!body.hold_open) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.prefix.size() + body.sent));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.http_status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// A server may answer a call before it has read the request body and then
// reset the stream with NO_ERROR (HTTP/2 allows it and tells clients to keep
// the answer; gRPC does it when it refuses a call unread, and so does the
// relay's refusal at the length prefix). libcurl 7.88, if the answer and the
// reset arrive before it has sent the rest of its body (even just the empty
// frame that ends it), drops the answer it had received: either it fails
// the transfer trying to send on the closed stream (CURLE_HTTP2_STREAM), or
// it ends the transfer as closed before delivering the buffered headers
// (CURLE_GOT_NOTHING, "Empty reply from server"). No status at all, which a
// gRPC client would not see. Such a transfer is tried again, a few times; a
// server that never answers keeps failing every attempt.
inline bool lost_early_answer(const Http2Reply& reply) {
  return (reply.result == CURLE_HTTP2_STREAM || reply.result == CURLE_GOT_NOTHING) && reply.headers.empty();
}

constexpr int kEarlyAnswerAttempts = 5;

// POSTs `body` to http://127.0.0.1:{port}{path} as a gRPC request, giving
// up after `timeout`.
inline Http2Reply post_grpc(int port, const std::string& path, const std::string& body,
                            const std::vector<std::string>& extra_headers = {},
                            std::chrono::seconds timeout = std::chrono::seconds(120)) {
  Http2Reply reply;
  for (int attempt = 0; attempt < kEarlyAnswerAttempts; ++attempt) {
    reply = post_grpc_once(port, path, body, extra_headers, timeout);
    if (!lost_early_answer(reply)) break;
  }
  return reply;
}

// POSTs a StreamedBody to http://127.0.0.1:{port}{path} as a gRPC request,
// giving up after `timeout`.
inline Http2Reply post_grpc_streamed(int port, const std::string& path, StreamedBody body,
                                     const std::vector<std::string>& extra_headers = {},
                                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
  Http2Reply reply;
  for (int attempt = 0; attempt < kEarlyAnswerAttempts; ++attempt) {
    reply = post_grpc_streamed_once(port, path, body, extra_headers, timeout);
    if (!lost_early_answer(reply)) break;
  }
  return reply;
}

}  // namespace tavrel::wire::testing
