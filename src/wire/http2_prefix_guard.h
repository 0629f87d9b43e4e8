// Http2PrefixGuard: the protocol half of the relay that sits between an
// accepted client connection and gRPC C++ (http2_relay.h), for one
// connection. It reads the HTTP/2 frame headers of both directions and the
// 5-byte gRPC length prefixes at the start of each message in the client's
// DATA frames, and passes every byte on unchanged, except for a call whose
// prefix announces more than the message limit.
//
// Why: gRPC C++ 1.51 opens the flow-control window for the whole length a
// prefix announces and checks its receive limit only once the message is
// complete, so a prefix announcing 2 GiB makes it buffer whatever the client
// sends. Such a call is answered here as soon as the prefix is complete,
// before gRPC has seen it: the DATA frame holding the prefix and the rest of
// that stream's DATA are dropped, gRPC gets RST_STREAM (CANCEL), and the
// client gets the call's end with status 11 and the adaptors' own text (one
// HEADERS frame of HPACK literals without indexing, so neither peer's
// dynamic table changes) and RST_STREAM (NO_ERROR) when it was still
// sending. Dropped DATA is given back to its sender as connection window,
// which the other peer will never return.
//
// A DATA frame in which a prefix may complete is held until the whole frame
// has arrived (at most the largest frame gRPC accepts, learnt from its
// SETTINGS; a larger frame makes gRPC end the connection, so the rest of
// such a connection passes unparsed). Other bytes go on as they come.
//
// Frames of the guard's own are only placed between whole frames and never
// inside a header block. Per connection it keeps a few bytes per open
// stream, the ids of the last refused streams, and the frames it still has
// to place.
//
// Threads: none of its own; one connection's guard is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wire/http2_frame.h"

namespace tavrel::wire {

// The direction bytes travel: from the client (to gRPC) or from gRPC (to
// the client).
enum class RelaySide : std::uint8_t { FromClient = 0, FromServer = 1 };

// What goes on towards one peer, in order: ranges of the input buffer the
// walk was given, and bytes the guard wrote itself. Consumed by the writer
// as it sends.
class RelayOutput {
 public:
  struct Piece {
    bool own;             // from own() rather than the input buffer
    std::size_t offset;   // into the input buffer or own()
    std::size_t size;
  };

  void forward(std::size_t offset, std::size_t size);
  void inject(std::string_view bytes);

  bool empty() const { return next_ == pieces_.size(); }
  std::size_t own_bytes() const { return own_.size(); }
  std::span<const Piece> pieces() const { return std::span(pieces_).subspan(next_); }
  const std::string& own() const { return own_; }
  // Takes `n` sent bytes off the front; clears everything once all is sent.
  void consume(std::size_t n);

 private:
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;
  std::string own_;
};

class Http2PrefixGuard {
 public:
  // `message_limit`: the largest message a prefix may announce.
  explicit Http2PrefixGuard(std::size_t message_limit) : limit_(message_limit) {}

  // Walks the bytes [begin, buffer.size()) of `side` that follow the ones
  // already walked, adding to `out` what goes to the other peer. Returns
  // the end of what it walked: the bytes after it (a partial frame header,
  // or a held DATA or SETTINGS frame) must be offered again, at the same
  // place, with more bytes after them.
  std::size_t walk(RelaySide side, std::span<const char> buffer, std::size_t begin, RelayOutput& out);

  // Adds the guard's own frames waiting for `side` to `out` when `side` is
  // between frames (called after walking the other side).
  void release(RelaySide side, RelayOutput& out);

  // Bytes of the guard's own still waiting to be placed for `side`.
  std::size_t waiting_bytes(RelaySide side) const { return direction(side).waiting.size(); }

  // Contiguous bytes the next walk of `side` needs from where the last one
  // ended (a held frame with its header), 0 when it needs no more than one.
  std::size_t held_bytes(RelaySide side) const { return direction(side).held; }

  // Bytes of `side` right after the walked ones that pass on unchanged
  // without the guard having to see them: the rest of the payload of a
  // frame it passes, whose prefixes, if any could end in it, were checked
  // at its header. The relay may move them without walking them (splice),
  // and then reports them with `skip`.
  std::size_t passing_bytes(RelaySide side) const;
  // `n` (at most passing_bytes) of those bytes went on.
  void skip(RelaySide side, std::size_t n);

  // Calls refused so far on this connection.
  std::uint64_t refusals() const { return refusals_; }

  // Whether the client has sent the whole connection preface and its first
  // SETTINGS frame: the HTTP/2 connection is open from its side.
  bool client_opened() const { return client_opened_; }

  // From now on every call the client opens is answered here with
  // server_shutting_down_status (Unavailable): its headers still reach gRPC
  // (they keep the two header tables in step), followed by RST_STREAM
  // (CANCEL), and the rest of the call is dropped as a refused call's is.
  // For a server that has begun to shut down: gRPC C++ would cancel such a
  // call, and Cancelled tells a client it gave up itself.
  void refuse_new_calls() { refusing_new_calls_ = true; }

 private:
  struct Stream {
    std::uint64_t body_left = 0;      // bytes left of the current message
    std::uint8_t prefix_seen = 0;     // bytes of the next prefix seen
    std::uint8_t prefix[5] = {};
    bool client_open = true;          // the client may send DATA
    bool response_started = false;    // gRPC sent the response headers
    bool answered = false;            // gRPC ended its side
  };

  struct Direction {
    std::uint32_t frame_left = 0;  // payload bytes of the current frame still to pass
    bool dropping = false;         // the current frame is dropped, not passed
    bool in_header_block = false;  // a header block awaits CONTINUATION
    bool raw = false;              // unparsable from here on: bytes pass as they are
    bool started = false;          // a frame has begun: own frames never come first
    std::size_t held = 0;
    std::string waiting;           // own frames for the next frame boundary
    std::uint64_t credit = 0;      // connection window owed to this side's receiver
  };

  enum class Verdict { Pass, Drop, Hold, Done };

  Direction& direction(RelaySide side) { return directions_[static_cast<int>(side)]; }
  const Direction& direction(RelaySide side) const { return directions_[static_cast<int>(side)]; }

  Verdict client_frame(const http2::FrameHeader& header, const char* frame, std::size_t available,
                       RelayOutput& out);
  Verdict server_frame(const http2::FrameHeader& header, const char* frame, std::size_t available);
  Verdict client_data(const http2::FrameHeader& header, const char* frame, std::size_t available,
                      RelayOutput& out);
  void refuse(std::uint32_t stream_id, Stream& stream, std::uint32_t announced, bool client_ends,
              RelayOutput& to_server);
  void refuse_new_call(std::uint32_t stream_id, bool client_ends);
  void remember_refused(std::uint32_t stream_id);
  std::optional<std::uint32_t> scan_messages(Stream& stream, const unsigned char* bytes, std::size_t size) const;
  void place_waiting(Direction& d, RelayOutput& out);
  void forget_if_done(std::uint32_t stream_id, const Stream& stream);
  bool is_refused(std::uint32_t stream_id) const;

  std::size_t limit_;
  Direction directions_[2];
  std::size_t preface_left_ = http2::kClientPreface.size();
  std::uint32_t hold_limit_ = http2::kDefaultMaxFrameSize;  // largest frame gRPC may accept
  std::uint32_t last_client_stream_ = 0;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::deque<std::uint32_t> refused_;  // the latest refused streams, oldest first
  // Per client SETTINGS frame not yet acknowledged by gRPC: the header table
  // size it set, if any.
  std::deque<std::optional<std::uint32_t>> unacked_table_sizes_;
  // A table size the client set and gRPC acknowledged, for which no header
  // block has been sent to the client since.
  std::optional<std::uint32_t> table_size_update_owed_;
  std::uint64_t refusals_ = 0;
  bool client_opened_ = false;
  bool refusing_new_calls_ = false;
  // A new call to refuse once its header block (awaiting CONTINUATION) ends,
  // and whether the client ended its side with it.
  std::optional<std::pair<std::uint32_t, bool>> refusal_after_block_;
};

}  // namespace tavrel::wire
