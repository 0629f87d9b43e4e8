// One gRPC call through an nghttp2 client session over a plain socket.
#include "wire/http2_session_testing.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <nghttp2/nghttp2.h>

#include "wire/loopback_socket_testing.h"

namespace tavrel::wire::testing {
namespace {

// Makes one HTTP/2 request over a plain socket and gathers the answer while the body is still
// going out. http2_session_call prepares the session, the header fields and a CallState, then
// exchange moves bytes between the socket and nghttp2. nghttp2 calls read_body when it can send
// DATA and the on_ callbacks for what arrives; all of them share the CallState through the
// session's user pointer. The callbacks run inside exchange's calls into nghttp2 and leave the
// socket alone; on_close ends the loop by setting `closed`.
struct CallState {
  const Http2Call* call = nullptr;
  Http2Answer* answer = nullptr;
  std::int32_t stream = -1;
  std::size_t body_at = 0;       // of call->body, sent
  std::uint64_t zeros_left = 0;
  bool closed = false;           // the stream is over
};

// Each call serves body bytes or zeros, not both. With a 5-byte body, 100000 zeros and a length of
// 16384, it returns 5, then 16384 six times, then 1696 with the EOF flag.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto& s = *static_cast<CallState*>(user);
  std::size_t n = 0;
  if (s.body_at < s.call->body.size()) {
    n = std::min(length, s.call->body.size() - s.body_at);
    std::memcpy(buffer, s.call->body.data() + s.body_at, n);
    s.body_at += n;
  } else if (s.zeros_left > 0) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(length, s.zeros_left));
    std::memset(buffer, 0, n);
    s.zeros_left -= n;
  }
  // Counts bytes handed to nghttp2, which may not have reached the socket yet.
  s.answer->body_sent += n;
  // Tested after the copy, so the last bytes and the end of the stream go out together; an empty
  // body ends here with n at 0.
  if (s.body_at == s.call->body.size() && s.zeros_left == 0) {
    if (s.call->hold_open) {
      // Deferring is right only with n at 0: bytes already copied into the buffer would otherwise
      // be lost.
      if (n == 0) return NGHTTP2_ERR_DEFERRED;  // never resumed: the stream stays open
    } else {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
  }
  return static_cast<ssize_t>(n);
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
  auto& s = *static_cast<CallState*>(user);
  if (frame->hd.stream_id != s.stream) return 0;
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":status") {
    // A later :status replaces an earlier one, so an interim 1xx gives way to the final status.
    s.answer->http_status = std::strtol(text.c_str(), nullptr, 10);
  } else if (!key.starts_with(':')) {
    s.answer->headers.emplace(std::string(key), text);
  }
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& s = *static_cast<CallState*>(user);
  if (frame->hd.stream_id == s.stream && frame->hd.type == NGHTTP2_HEADERS &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    s.answer->ended = true;
  }
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t length,
            void* user) {
  auto& s = *static_cast<CallState*>(user);
  if (stream == s.stream) s.answer->body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t error_code, void* user) {
  auto& s = *static_cast<CallState*>(user);
  if (stream != s.stream) return 0;
  s.closed = true;
  // A stream that closes without an ending header block counts as reset even when the code is
  // NO_ERROR. After complete trailers, only a real error code sets it.
  if (!s.answer->ended || error_code != NGHTTP2_NO_ERROR) {
    s.answer->reset = true;
    s.answer->reset_code = error_code;
  }
  return 0;
}

int connect_without_delay(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The result borrows both strings, so they must stay alive and unmoved until the request is
// submitted. nghttp2_nv has non-const pointers, hence the casts.
nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Sends what the session has to send, and reads and takes in what the
// socket holds, until the stream is over, the connection ends or the
// deadline passes.
void exchange(nghttp2_session* session, int fd, CallState& state, std::chrono::steady_clock::time_point deadline) {
  std::string outgoing;
  for (;;) {
    if (state.closed) return;
    // Looked at once a round, and poll waits at most 50 ms, so the return can lag the deadline by
    // about that much.
    if (std::chrono::steady_clock::now() >= deadline) {
      state.answer->timed_out = true;
      return;
    }
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      // Copied because nghttp2's buffer is valid only until the next mem_send call.
      outgoing.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      // Stops filling at 1 MiB, so a huge zero count is not queued in memory at once.
      if (outgoing.size() >= (1u << 20)) break;
    }
    // POLLOUT is requested only with bytes waiting; otherwise a writable socket would wake poll at
    // once and the loop would spin.
    pollfd ready{fd, static_cast<short>(POLLIN | (outgoing.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&ready, 1, 50) < 0 && errno != EINTR) return;
    // Whatever came is taken in first: an answer that arrives while the
    // body is still going out is kept.
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[65'536];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) return;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (got > 0 && nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buffer),
                                              static_cast<std::size_t>(got)) < 0) {
        return;
      }
    }
    if (!outgoing.empty() && (ready.revents & POLLOUT) != 0) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
      // the process.
      const ssize_t sent = ::send(fd, outgoing.data(), outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        // A send may be partial: 60 of 100 bytes taken leaves 40 for the next round.
        outgoing.erase(0, static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The peer stopped reading for good; what it sent is still read.
        outgoing.clear();
      }
    }
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session) && outgoing.empty()) return;
  }
}

}  // namespace

Http2Answer http2_session_call(int port, const Http2Call& call) {
  Http2Answer answer;
  const int fd = connect_without_delay(port);
  if (fd < 0) return answer;
  answer.connected = true;
  CallState state;
  state.call = &call;
  state.answer = &answer;
  state.zeros_left = call.zeros;

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &state);
  // The session keeps its own copy of the callbacks.
  nghttp2_session_callbacks_del(callbacks);
  // HTTP/2 requires a client to open with SETTINGS; this only queues it, and exchange sends it.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::vector<std::pair<std::string, std::string>> fields{
      {":method", "POST"},
      {":scheme", "http"},
      {":path", call.path},
      {":authority", "127.0.0.1:" + std::to_string(port)},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  // "X-Trace:  abc" becomes the name "x-trace" and the value "abc"; names are lower-cased because
  // HTTP/2 requires it. Extras follow the pseudo-headers, which must come first.
  for (const auto& line : call.extra_headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t value_at = colon + 1;
    while (value_at < line.size() && line[value_at] == ' ') ++value_at;
    fields.emplace_back(std::move(name), line.substr(value_at));
  }
  std::vector<nghttp2_nv> nva;
  // Built only once `fields` is complete, since growing that vector would move the strings these
  // entries point into.
  for (const auto& [name, value] : fields) nva.push_back(field(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  // A negative result means nothing was submitted, and the exchange is skipped. The id is stored
  // before any frame is read, so the callbacks can match on it.
  state.stream = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &provider, nullptr);
  if (state.stream > 0) exchange(session, fd, state, std::chrono::steady_clock::now() + call.timeout);
  nghttp2_session_del(session);
  ::close(fd);
  return answer;
}

}  // namespace tavrel::wire::testing
