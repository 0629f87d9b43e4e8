// The frame walk of the relay: gRPC length prefixes checked in the client's
// DATA frames, oversized calls answered and their frames dropped.
#include "wire/http2_prefix_guard.h"

#include <algorithm>
#include <cstring>

namespace tavrel::wire {

namespace {

using http2::FrameHeader;
using http2::FrameType;

// Refused streams whose late frames, from either peer, are still recognised
// and dropped; those of older ones pass, and either peer takes them as
// frames of a closed stream (both stop sending on a reset stream soon).
constexpr std::size_t kRememberedRefusals = 64;
// Client SETTINGS frames gRPC has not acknowledged that are kept apart; a
// client sending more without waiting has the later ones merged.
constexpr std::size_t kRememberedSettings = 16;
// gRPC's own SETTINGS, and its headers for a refused call, are read only
// up to this size.
constexpr std::uint32_t kLargestReadFrame = 16'384;

std::uint32_t read_u32(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Calls `each(id, value)` for every entry of a SETTINGS payload.
template <class F>
void for_each_setting(const char* payload, std::uint32_t length, F&& each) {
  const auto* b = reinterpret_cast<const unsigned char*>(payload);
  for (std::uint32_t at = 0; at + 6 <= length; at += 6) {
    each(static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]), read_u32(b + at + 2));
  }
}

}  // namespace

void RelayOutput::forward(std::size_t offset, std::size_t size) {
  if (size == 0) return;
  if (next_ < pieces_.size() && !pieces_.back().own && pieces_.back().offset + pieces_.back().size == offset) {
    pieces_.back().size += size;
    return;
  }
  pieces_.push_back({false, offset, size});
}

void RelayOutput::inject(std::string_view bytes) {
  if (bytes.empty()) return;
  if (next_ < pieces_.size() && pieces_.back().own && pieces_.back().offset + pieces_.back().size == own_.size()) {
    pieces_.back().size += bytes.size();
  } else {
    pieces_.push_back({true, own_.size(), bytes.size()});
  }
  own_.append(bytes);
}

void RelayOutput::consume(std::size_t n) {
  while (n > 0 && next_ < pieces_.size()) {
    Piece& piece = pieces_[next_];
    const std::size_t taken = std::min(n, piece.size);
    piece.offset += taken;
    piece.size -= taken;
    n -= taken;
    if (piece.size == 0) ++next_;
  }
  if (next_ == pieces_.size()) {
    pieces_.clear();
    next_ = 0;
    own_.clear();
  }
}

std::size_t Http2PrefixGuard::walk(RelaySide side, std::span<const char> buffer, std::size_t begin,
                                   RelayOutput& out) {
  Direction& d = direction(side);
  d.held = 0;
  std::size_t at = begin;
  const std::size_t end = buffer.size();
  for (;;) {
    if (d.raw) {
      out.forward(at, end - at);
      return end;
    }
    if (side == RelaySide::FromClient && preface_left_ > 0) {
      const std::size_t n = std::min(preface_left_, end - at);
      if (n == 0) return at;
      const std::size_t done = http2::kClientPreface.size() - preface_left_;
      if (std::memcmp(buffer.data() + at, http2::kClientPreface.data() + done, n) != 0) {
        // Not HTTP/2 with prior knowledge: gRPC will close the connection.
        d.raw = true;
        continue;
      }
      out.forward(at, n);
      at += n;
      preface_left_ -= n;
      continue;
    }
    if (d.frame_left > 0) {
      const std::size_t n = std::min<std::size_t>(d.frame_left, end - at);
      if (n == 0) return at;
      if (!d.dropping) out.forward(at, n);
      at += n;
      d.frame_left -= static_cast<std::uint32_t>(n);
      continue;
    }
    // Each peer's first frame is its SETTINGS, which nothing may precede.
    if (d.started && !d.in_header_block) place_waiting(d, out);
    if (end - at < http2::kFrameHeaderSize) return at;
    const FrameHeader header = http2::read_frame_header(buffer.data() + at);
    if (side == RelaySide::FromClient && header.length > hold_limit_) {
      // Larger than any frame gRPC accepts: it ends the connection on this
      // header without reading the payload.
      d.raw = true;
      continue;
    }
    const std::size_t available = end - at - http2::kFrameHeaderSize;
    const Verdict verdict = side == RelaySide::FromClient ? client_frame(header, buffer.data() + at, available, out)
                                                          : server_frame(header, buffer.data() + at, available);
    if (verdict == Verdict::Hold) {
      d.held = http2::kFrameHeaderSize + header.length;
      return at;
    }
    d.started = true;
    if (verdict == Verdict::Pass) out.forward(at, http2::kFrameHeaderSize);
    d.dropping = verdict == Verdict::Drop;
    d.frame_left = header.length;
    at += http2::kFrameHeaderSize;
  }
}

std::size_t Http2PrefixGuard::passing_bytes(RelaySide side) const {
  const Direction& d = direction(side);
  if (d.raw || d.dropping || (side == RelaySide::FromClient && preface_left_ > 0)) return 0;
  return d.frame_left;
}

void Http2PrefixGuard::skip(RelaySide side, std::size_t n) {
  Direction& d = direction(side);
  d.frame_left -= static_cast<std::uint32_t>(std::min<std::size_t>(n, d.frame_left));
}

void Http2PrefixGuard::release(RelaySide side, RelayOutput& out) {
  Direction& d = direction(side);
  if (d.raw || !d.started || d.frame_left > 0 || d.in_header_block) return;
  place_waiting(d, out);
}

void Http2PrefixGuard::place_waiting(Direction& d, RelayOutput& out) {
  if (!d.waiting.empty()) {
    out.inject(d.waiting);
    d.waiting.clear();
  }
  while (d.credit > 0) {
    const auto increment = static_cast<std::uint32_t>(std::min<std::uint64_t>(d.credit, http2::kMaxWindowIncrement));
    std::string frame;
    http2::append_window_update(frame, 0, increment);
    out.inject(frame);
    d.credit -= increment;
  }
}

Http2PrefixGuard::Verdict Http2PrefixGuard::client_frame(const FrameHeader& header, const char* frame,
                                                         std::size_t available, RelayOutput& out) {
  Direction& d = direction(RelaySide::FromClient);
  const bool ends = header.has(http2::kFlagEndStream);
  switch (static_cast<FrameType>(header.type)) {
    case FrameType::Data:
      return client_data(header, frame, available, out);
    case FrameType::Headers:
      if (header.stream > last_client_stream_ && refusing_new_calls_) {
        last_client_stream_ = header.stream;
        d.in_header_block = !header.has(http2::kFlagEndHeaders);
        if (d.in_header_block) {
          refusal_after_block_.emplace(header.stream, ends);
        } else {
          refuse_new_call(header.stream, ends);
        }
        return Verdict::Pass;
      }
      if (header.stream > last_client_stream_) {
        last_client_stream_ = header.stream;
        if (!ends) streams_.try_emplace(header.stream);
      } else if (ends) {
        if (auto it = streams_.find(header.stream); it != streams_.end()) {
          it->second.client_open = false;
          forget_if_done(header.stream, it->second);
        }
      }
      d.in_header_block = !header.has(http2::kFlagEndHeaders);
      return Verdict::Pass;
    case FrameType::PushPromise:
    case FrameType::Continuation:
      d.in_header_block = !header.has(http2::kFlagEndHeaders);
      if (!d.in_header_block && refusal_after_block_) {
        refuse_new_call(refusal_after_block_->first, refusal_after_block_->second);
        refusal_after_block_.reset();
      }
      return Verdict::Pass;
    case FrameType::RstStream:
      if (is_refused(header.stream)) return Verdict::Drop;  // gRPC had its reset already
      streams_.erase(header.stream);
      return Verdict::Pass;
    case FrameType::Settings:
      if (header.has(http2::kFlagAck) || header.stream != 0) return Verdict::Pass;
      if (available < header.length) return Verdict::Hold;
      {
        std::optional<std::uint32_t> table_size;
        for_each_setting(frame + http2::kFrameHeaderSize, header.length, [&](std::uint16_t id, std::uint32_t value) {
          if (id == http2::kSettingsHeaderTableSize) table_size = value;
        });
        if (unacked_table_sizes_.size() < kRememberedSettings) {
          unacked_table_sizes_.push_back(table_size);
        } else if (table_size) {
          unacked_table_sizes_.back() = table_size;
        }
      }
      client_opened_ = true;  // held until whole, so it has all arrived
      return Verdict::Pass;
    default:
      return Verdict::Pass;
  }
}

Http2PrefixGuard::Verdict Http2PrefixGuard::client_data(const FrameHeader& header, const char* frame,
                                                        std::size_t available, RelayOutput& out) {
  const bool ends = header.has(http2::kFlagEndStream);
  if (is_refused(header.stream)) {
    direction(RelaySide::FromServer).credit += header.length;
    return Verdict::Drop;
  }
  auto it = streams_.find(header.stream);
  if (it == streams_.end()) return Verdict::Pass;  // not a stream open for DATA: gRPC's to judge
  Stream& stream = it->second;
  const bool padded = header.has(http2::kFlagPadded);
  // The common case, the middle of a message: no prefix can end in this
  // frame, so it passes as it arrives.
  if (!padded && stream.prefix_seen == 0 && stream.body_left >= header.length) {
    stream.body_left -= header.length;
  } else {
    if (available < header.length) return Verdict::Hold;
    const auto* payload = reinterpret_cast<const unsigned char*>(frame + http2::kFrameHeaderSize);
    std::size_t size = header.length;
    if (padded) {
      // A pad length that does not fit is gRPC's protocol error to answer.
      if (size == 0 || payload[0] >= size) return Verdict::Pass;
      size -= 1u + payload[0];
      ++payload;
    }
    if (auto announced = scan_messages(stream, payload, size)) {
      direction(RelaySide::FromServer).credit += header.length;
      refuse(header.stream, stream, *announced, ends, out);
      return Verdict::Drop;
    }
  }
  if (ends) {
    stream.client_open = false;
    forget_if_done(header.stream, stream);
  }
  return Verdict::Pass;
}

std::optional<std::uint32_t> Http2PrefixGuard::scan_messages(Stream& stream, const unsigned char* bytes,
                                                             std::size_t size) const {
  while (size > 0) {
    if (stream.body_left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stream.body_left, size));
      stream.body_left -= n;
      bytes += n;
      size -= n;
      continue;
    }
    stream.prefix[stream.prefix_seen++] = *bytes++;
    --size;
    if (stream.prefix_seen == sizeof stream.prefix) {
      stream.prefix_seen = 0;
      const std::uint32_t announced = read_u32(stream.prefix + 1);
      if (announced > limit_) return announced;
      stream.body_left = announced;
    }
  }
  return std::nullopt;
}

void Http2PrefixGuard::refuse(std::uint32_t stream_id, Stream& stream, std::uint32_t announced, bool client_ends,
                              RelayOutput& to_server) {
  ++refusals_;
  std::string reset;
  http2::append_rst_stream(reset, stream_id, http2::ErrorCode::Cancel);
  to_server.inject(reset);
  // A call gRPC has already ended keeps its own answer.
  if (!stream.answered) {
    std::string& to_client = direction(RelaySide::FromServer).waiting;
    http2::append_status_headers(to_client, stream_id, !stream.response_started,
                                 decoded_message_too_large_status(announced, limit_), table_size_update_owed_);
    table_size_update_owed_.reset();
    // Tells a client still sending to stop, as gRPC does after an early answer.
    if (!client_ends) http2::append_rst_stream(to_client, stream_id, http2::ErrorCode::NoError);
  }
  remember_refused(stream_id);
  streams_.erase(stream_id);
}

// The reset for gRPC goes out right after the header block (the next frame
// boundary of the client's direction), the answer at the next boundary of
// gRPC's.
void Http2PrefixGuard::refuse_new_call(std::uint32_t stream_id, bool client_ends) {
  http2::append_rst_stream(direction(RelaySide::FromClient).waiting, stream_id, http2::ErrorCode::Cancel);
  std::string& to_client = direction(RelaySide::FromServer).waiting;
  http2::append_status_headers(to_client, stream_id, true, server_shutting_down_status(), table_size_update_owed_);
  table_size_update_owed_.reset();
  if (!client_ends) http2::append_rst_stream(to_client, stream_id, http2::ErrorCode::NoError);
  remember_refused(stream_id);
}

void Http2PrefixGuard::remember_refused(std::uint32_t stream_id) {
  refused_.push_back(stream_id);
  if (refused_.size() > kRememberedRefusals) refused_.pop_front();
}

Http2PrefixGuard::Verdict Http2PrefixGuard::server_frame(const FrameHeader& header, const char* frame,
                                                         std::size_t available) {
  Direction& d = direction(RelaySide::FromServer);
  switch (static_cast<FrameType>(header.type)) {
    case FrameType::Settings:
      if (header.stream != 0) return Verdict::Pass;
      if (header.has(http2::kFlagAck)) {
        if (!unacked_table_sizes_.empty()) {
          if (unacked_table_sizes_.front()) table_size_update_owed_ = unacked_table_sizes_.front();
          unacked_table_sizes_.pop_front();
        }
        return Verdict::Pass;
      }
      if (header.length > kLargestReadFrame) return Verdict::Pass;
      if (available < header.length) return Verdict::Hold;
      for_each_setting(frame + http2::kFrameHeaderSize, header.length, [&](std::uint16_t id, std::uint32_t value) {
        if (id == http2::kSettingsMaxFrameSize && value <= http2::kLargestMaxFrameSize) {
          hold_limit_ = std::max(hold_limit_, value);
        }
      });
      return Verdict::Pass;
    case FrameType::Headers:
      // gRPC's answer to a call already refused here: dropped when that
      // leaves the client's header table as it is, else delivered (the
      // client discards a closed stream's headers after decoding them).
      if (header.has(http2::kFlagEndHeaders) && is_refused(header.stream) && header.length <= kLargestReadFrame) {
        if (available < header.length) return Verdict::Hold;
        auto fragment = http2::headers_fragment(header, std::string_view(frame + http2::kFrameHeaderSize, header.length));
        if (fragment && http2::header_block_leaves_table(*fragment)) return Verdict::Drop;
      }
      if (auto it = streams_.find(header.stream); it != streams_.end()) {
        it->second.response_started = true;
        if (header.has(http2::kFlagEndStream)) {
          it->second.answered = true;
          forget_if_done(header.stream, it->second);
        }
      }
      [[fallthrough]];
    case FrameType::PushPromise:
      // gRPC's encoder opens every header block after a table size change
      // with the update itself.
      table_size_update_owed_.reset();
      d.in_header_block = !header.has(http2::kFlagEndHeaders);
      return Verdict::Pass;
    case FrameType::Continuation:
      d.in_header_block = !header.has(http2::kFlagEndHeaders);
      return Verdict::Pass;
    case FrameType::Data:
      if (is_refused(header.stream)) {
        direction(RelaySide::FromClient).credit += header.length;
        return Verdict::Drop;
      }
      if (header.has(http2::kFlagEndStream)) {
        if (auto it = streams_.find(header.stream); it != streams_.end()) {
          it->second.answered = true;
          forget_if_done(header.stream, it->second);
        }
      }
      return Verdict::Pass;
    case FrameType::RstStream:
      if (is_refused(header.stream)) return Verdict::Drop;
      streams_.erase(header.stream);  // the client's further DATA is gRPC's to discard
      return Verdict::Pass;
    case FrameType::WindowUpdate:
      if (header.stream != 0 && is_refused(header.stream)) return Verdict::Drop;
      return Verdict::Pass;
    default:
      return Verdict::Pass;
  }
}

void Http2PrefixGuard::forget_if_done(std::uint32_t stream_id, const Stream& stream) {
  if (!stream.client_open && stream.answered) streams_.erase(stream_id);
}

bool Http2PrefixGuard::is_refused(std::uint32_t stream_id) const {
  return !refused_.empty() && std::find(refused_.begin(), refused_.end(), stream_id) != refused_.end();
}

}  // namespace tavrel::wire
