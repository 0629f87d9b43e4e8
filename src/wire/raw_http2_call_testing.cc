// A gRPC call written frame by frame, with flow control honoured and every
// frame of the answer kept.
#include "wire/raw_http2_call_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "wire/http2_frame.h"
#include "wire/loopback_socket_testing.h"

namespace tavrel::wire::testing {

namespace {

using http2::FrameType;

// The first stream a client may open; raw_http2_call makes one call per connection, so it needs no
// other.
constexpr std::uint32_t kStream = 1;

// Appends one whole frame, its length taken from `payload`. Nothing is split here, so callers keep
// payloads within the peer's frame size limit.
void append_frame(std::string& out, FrameType type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  http2::append_frame_header(out, {static_cast<std::uint32_t>(payload.size()), static_cast<std::uint8_t>(type), flags,
                                   stream});
  out += payload;
}

// Writes an HPACK literal without indexing and with a new name, so neither side's dynamic table
// changes. Each length is a single byte whose top bit would mean Huffman coding and whose value
// 127 would announce more length bytes: names and values must stay below 127 bytes.
void append_literal(std::string& block, std::string_view name, std::string_view value) {
  block.push_back('\0');
  block.push_back(static_cast<char>(name.size()));
  block += name;
  block.push_back(static_cast<char>(value.size()));
  block += value;
}

// Reads four bytes in network order, as settings values, window increments and reset codes are
// sent.
std::uint32_t u32(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The fields of a block of literals without indexing (plain strings) and
// the static ":status: 200"; nullopt for anything else.
std::optional<std::vector<std::pair<std::string, std::string>>> plain_fields(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = 0;
  // Reads an HPACK integer whose first byte holds `bits` low bits of it. A prefix of all ones
  // means that more follows, seven bits per byte, lowest first: with 4 bits, 0x0F 0x10 gives 15 +
  // 16 = 31. At most four further bytes are taken, which keeps the sum within 32 bits; a longer or
  // cut-off integer gives nullopt.
  auto integer = [&](int bits) -> std::optional<std::uint32_t> {
    if (at >= block.size()) return std::nullopt;
    const std::uint32_t max = (1u << bits) - 1;
    std::uint32_t value = static_cast<unsigned char>(block[at++]) & max;
    if (value < max) return value;
    for (int shift = 0; shift < 28 && at < block.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(block[at++]);
      value += (byte & 0x7Fu) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  };
  auto text = [&]() -> std::optional<std::string> {
    // The top bit marks a Huffman-coded string, which is refused rather than decoded.
    if (at >= block.size() || (block[at] & 0x80) != 0) return std::nullopt;
    auto length = integer(7);
    // Compared with what is left of the block, so a length running past the end gives nullopt
    // instead of a shortened string.
    if (!length || *length > block.size() - at) return std::nullopt;
    std::string out(block.substr(at, *length));
    at += *length;
    return out;
  };
  while (at < block.size()) {
    const auto first = static_cast<unsigned char>(block[at]);
    if (first == 0x88) {
      ++at;
      fields.emplace_back(":status", "200");
    } else if ((first & 0xE0) == 0x20) {
      // A dynamic table size update carries no field. Its integer is consumed and dropped, since
      // nothing here uses the dynamic table.
      if (!integer(5)) return std::nullopt;
    } else if ((first & 0xF0) == 0x00) {
      auto index = integer(4);
      if (!index) return std::nullopt;
      // Index 0 means the name follows as a string; 31 is content-type in HPACK's static table.
      // Another index leaves the name empty, which rejects the whole block below.
      std::optional<std::string> name = *index == 0 ? text() : *index == 31 ? std::optional<std::string>("content-type")
                                                                             : std::nullopt;
      auto value = name ? text() : std::nullopt;
      if (!value) return std::nullopt;
      fields.emplace_back(std::move(*name), std::move(*value));
    } else {
      return std::nullopt;
    }
  }
  return fields;
}

}  // namespace

// Gives the first field of that name. An absent field and one with an empty value both come back
// as an empty string.
std::string RawCallResult::field(const std::string& name) const {
  for (const auto& [key, value] : end_fields) {
    if (key == name) return value;
  }
  return {};
}

// Runs one call from a single poll loop: `pending` holds bytes still to be sent, `input` holds
// bytes not yet parsed into frames. The loop ends on a reset, on a closed or failed socket, at the
// deadline, or shortly after the trailers; the result holds whatever was seen until then.
RawCallResult raw_http2_call(int port, const RawCall& call) {
  RawCallResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking, so EINPROGRESS is the normal answer; the first POLLOUT in the loop
  // then tells that the connection is up.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return result;
  }
  result.connected = true;
  const auto deadline = std::chrono::steady_clock::now() + call.timeout;

  // The preface and a SETTINGS frame must be the first bytes on the connection. The headers and
  // message prefix are queued right behind them, without waiting for the server's settings.
  std::string pending(http2::kClientPreface);
  append_frame(pending, FrameType::Settings, 0, 0, "");
  std::string block;
  append_literal(block, ":method", "POST");
  append_literal(block, ":scheme", "http");
  append_literal(block, ":path", call.path);
  append_literal(block, ":authority", "127.0.0.1");
  append_literal(block, "content-type", "application/grpc");
  append_literal(block, "te", "trailers");
  append_frame(pending, FrameType::Headers, http2::kFlagEndHeaders, kStream, block);
  // The five-byte gRPC message prefix: a zero byte for "not compressed", then the length in
  // big-endian order. The length is `call.announced`, independent of `call.body_bytes`, so a call
  // can announce a size other than the one it sends.
  std::string prefix(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) prefix.push_back(static_cast<char>((call.announced >> shift) & 0xFF));
  append_frame(pending, FrameType::Data, 0, kStream, prefix);

  // Both HTTP/2 windows start at 65,535 bytes, and the message prefix queued above has already
  // used 5 of each.
  std::int64_t connection_window = 65'535 - 5;
  std::int64_t initial_window = 65'535;
  std::int64_t stream_window = initial_window - 5;
  bool body_ended = false;
  std::string input;
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  // Body frames are cut from this buffer, so its size also caps each DATA payload at the default
  // maximum frame size.
  const std::string zeros(http2::kDefaultMaxFrameSize, '\0');

  while (std::chrono::steady_clock::now() < deadline) {
    if (result.reset) break;
    // Reading goes on for half a second after the trailers, so that a RST_STREAM sent behind them
    // is still recorded.
    if (ended_at && std::chrono::steady_clock::now() - *ended_at > std::chrono::milliseconds(500)) break;
    // More body when what was written has gone and the windows allow it.
    if (pending.empty() && !result.ended) {
      if (result.body_sent < call.body_bytes) {
        // The next frame is bounded by both windows, the body left and the frame size. When a
        // window is spent or negative nothing is queued, and the loop waits for a WINDOW_UPDATE or
        // a settings change.
        const std::int64_t allowed = std::min({connection_window, stream_window,
                                               static_cast<std::int64_t>(call.body_bytes - result.body_sent),
                                               static_cast<std::int64_t>(zeros.size())});
        if (allowed > 0) {
          append_frame(pending, FrameType::Data, 0, kStream, std::string_view(zeros).substr(0, allowed));
          connection_window -= allowed;
          stream_window -= allowed;
          result.body_sent += static_cast<std::uint64_t>(allowed);
        }
      } else if (!call.hold_open && !body_ended) {
        // An empty DATA frame ends the request once the whole body is queued. With `hold_open` it
        // is left out, so the server sees a request that never finishes.
        append_frame(pending, FrameType::Data, http2::kFlagEndStream, kStream, "");
        body_ended = true;
      }
    }
    // POLLOUT is asked for only with bytes waiting; an idle socket is nearly always writable and
    // would make the loop spin. The 20 ms timeout lets the deadline and the wait after the
    // trailers be checked on a quiet connection.
    pollfd ready{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&ready, 1, 20) < 0) break;
    if ((ready.revents & POLLOUT) != 0) {
      const ssize_t sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      // A send may take only part of the bytes; the rest stays queued, and new body waits until it
      // is gone.
      if (sent > 0) pending.erase(0, static_cast<std::size_t>(sent));
    }
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65'536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    input.append(buffer, static_cast<std::size_t>(got));
    // One recv may bring several frames or part of one. Whole frames are handled in order, and an
    // incomplete tail stays in `input` for the next read.
    while (input.size() >= http2::kFrameHeaderSize) {
      const auto header = http2::read_frame_header(input.data());
      if (input.size() < http2::kFrameHeaderSize + header.length) break;
      const std::string payload = input.substr(http2::kFrameHeaderSize, header.length);
      input.erase(0, http2::kFrameHeaderSize + header.length);
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
      if (header.is(FrameType::Settings) && !header.has(http2::kFlagAck)) {
        for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
          // Setting 0x4 is the initial window size. It shifts the open stream's window by the
          // difference from the old value and leaves the connection window alone: going from
          // 65,535 to 1,048,576 turns 65,530 into 1,048,571. A lower value can make the stream
          // window negative.
          if (((p[at] << 8) | p[at + 1]) == 0x4) {
            const std::int64_t value = u32(p + at + 2);
            stream_window += value - initial_window;
            initial_window = value;
          }
        }
        append_frame(pending, FrameType::Settings, http2::kFlagAck, 0, "");
      } else if (header.is(FrameType::Ping) && !header.has(http2::kFlagAck)) {
        // A ping's answer must carry the same eight bytes back.
        append_frame(pending, FrameType::Ping, http2::kFlagAck, 0, payload);
      } else if (header.is(FrameType::WindowUpdate) && payload.size() == 4) {
        (header.stream == 0 ? connection_window : stream_window) += u32(p) & 0x7FFF'FFFF;
      } else if (header.stream == kStream && header.is(FrameType::Headers) && header.has(http2::kFlagEndStream)) {
        // Only HEADERS with END_STREAM count as the end, so the response's opening headers are
        // passed over. If the block cannot be read by plain_fields, the call still counts as
        // ended, with no fields.
        result.ended = true;
        ended_at = std::chrono::steady_clock::now();
        auto fragment = http2::headers_fragment(header, payload);
        if (fragment) {
          if (auto fields = plain_fields(*fragment)) result.end_fields = std::move(*fields);
        }
      } else if (header.stream == kStream && header.is(FrameType::RstStream) && payload.size() == 4) {
        result.reset = true;
        result.reset_code = u32(p);
      }
    }
  }
  ::close(fd);
  return result;
}

// Connects and sends the preface and settings. On failure `fd_` stays or becomes -1, which the
// other public operations check before using the socket.
RawConnection::RawConnection(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return;
  fd_ = fd;
  std::string opening(http2::kClientPreface);
  append_frame(opening, FrameType::Settings, 0, 0, "");
  if (!send_all(opening)) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends everything, continuing after partial sends and interrupted calls; another error gives
// false, possibly with part of the bytes gone. MSG_NOSIGNAL turns a closed peer into an error
// return instead of a SIGPIPE that would end the test process.
bool RawConnection::send_all(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

// Finds the record of stream `id`, adding an empty one on first use, so frames can be recorded for
// a stream before anyone waits for it.
RawCallResult& RawConnection::stream(std::uint32_t id) {
  for (auto& [known, result] : streams_) {
    if (known == id) return result;
  }
  return streams_.emplace_back(id, RawCallResult{}).second;
}

namespace {

// Builds the request HEADERS frame without END_STREAM, leaving the stream open for a body. HTTP/2
// wants client stream ids odd and increasing on a connection; the caller picks them.
std::string call_headers(std::uint32_t id, std::string_view path) {
  std::string block;
  append_literal(block, ":method", "POST");
  append_literal(block, ":scheme", "http");
  append_literal(block, ":path", path);
  append_literal(block, ":authority", "127.0.0.1");
  append_literal(block, "content-type", "application/grpc");
  append_literal(block, "te", "trailers");
  std::string frame;
  append_frame(frame, FrameType::Headers, http2::kFlagEndHeaders, id, block);
  return frame;
}

}  // namespace

// Sends the headers alone, so the call stays open at the server with no message.
void RawConnection::open(std::uint32_t id, std::string_view path) {
  if (fd_ < 0) return;
  stream(id).connected = true;
  send_all(call_headers(id, path));
}

// Sends a complete unary request in one write. The message goes in a single DATA frame without
// looking at flow control, so with its five-byte prefix it must fit the peer's frame limit and
// windows.
void RawConnection::call(std::uint32_t id, std::string_view path, std::string_view message) {
  if (fd_ < 0) return;
  stream(id).connected = true;
  std::string frames = call_headers(id, path);
  std::string body(1, '\0');
  const auto length = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((length >> shift) & 0xFF));
  body += message;
  append_frame(frames, FrameType::Data, http2::kFlagEndStream, id, body);
  send_all(frames);
}

// Reads until stream `id` has ended or been reset, or until the timeout or loss of the connection.
// Frames of other streams met on the way are stored under their own ids, so calls can be awaited
// in any order, and one already finished returns without reading.
RawCallResult RawConnection::wait_for(std::uint32_t id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && !stream(id).ended && !stream(id).reset && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    char buffer[65'536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    input_.append(buffer, static_cast<std::size_t>(got));
    // Acknowledgements for all frames parsed from this read are gathered and sent together
    // afterwards.
    std::string replies;
    while (input_.size() >= http2::kFrameHeaderSize) {
      const auto header = http2::read_frame_header(input_.data());
      if (input_.size() < http2::kFrameHeaderSize + header.length) break;
      const std::string payload = input_.substr(http2::kFrameHeaderSize, header.length);
      input_.erase(0, http2::kFrameHeaderSize + header.length);
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
      if (header.is(FrameType::Settings) && !header.has(http2::kFlagAck)) {
        append_frame(replies, FrameType::Settings, http2::kFlagAck, 0, "");
      } else if (header.is(FrameType::Ping) && !header.has(http2::kFlagAck)) {
        append_frame(replies, FrameType::Ping, http2::kFlagAck, 0, payload);
      } else if (header.stream != 0 && header.is(FrameType::Headers) && header.has(http2::kFlagEndStream)) {
        RawCallResult& result = stream(header.stream);
        result.ended = true;
        if (auto fragment = http2::headers_fragment(header, payload)) {
          if (auto fields = plain_fields(*fragment)) result.end_fields = std::move(*fields);
        }
      } else if (header.stream != 0 && header.is(FrameType::RstStream) && payload.size() == 4) {
        RawCallResult& result = stream(header.stream);
        result.reset = true;
        result.reset_code = u32(p);
      }
    }
    if (!replies.empty()) send_all(replies);
  }
  // After a timeout this is a copy of the record so far, with `ended` and `reset` both false.
  return stream(id);
}

}  // namespace tavrel::wire::testing
