// HTTP/2 frame layout as the relay in front of gRPC reads and writes it: the
// 9-byte frame header, the frame types and flags it looks at, and the few
// frames it writes itself (RST_STREAM, WINDOW_UPDATE, and the HEADERS frame
// that ends a refused call with a gRPC status).
//
// Header layout: 24-bit payload length, 8-bit type, 8-bit flags, one
// reserved bit and a 31-bit stream id, all big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/grpc_status.h"

namespace tavrel::wire::http2 {

inline constexpr std::size_t kFrameHeaderSize = 9;
// What a peer may send before SETTINGS say otherwise, and the most any
// SETTINGS_MAX_FRAME_SIZE can allow.
inline constexpr std::uint32_t kDefaultMaxFrameSize = 16'384;
inline constexpr std::uint32_t kLargestMaxFrameSize = 16'777'215;
// The largest WINDOW_UPDATE increment.
inline constexpr std::uint32_t kMaxWindowIncrement = 0x7FFF'FFFF;
// The client connection preface, sent before the first frame.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class FrameType : std::uint8_t {
  Data = 0x0,
  Headers = 0x1,
  Priority = 0x2,
  RstStream = 0x3,
  Settings = 0x4,
  PushPromise = 0x5,
  Ping = 0x6,
  GoAway = 0x7,
  WindowUpdate = 0x8,
  Continuation = 0x9,
};

inline constexpr std::uint8_t kFlagEndStream = 0x1;  // DATA, HEADERS
inline constexpr std::uint8_t kFlagAck = 0x1;        // SETTINGS, PING
inline constexpr std::uint8_t kFlagEndHeaders = 0x4;  // HEADERS, PUSH_PROMISE, CONTINUATION
inline constexpr std::uint8_t kFlagPadded = 0x8;      // DATA, HEADERS, PUSH_PROMISE
inline constexpr std::uint8_t kFlagPriority = 0x20;   // HEADERS

inline constexpr std::uint16_t kSettingsHeaderTableSize = 0x1;
inline constexpr std::uint16_t kSettingsMaxFrameSize = 0x5;

enum class ErrorCode : std::uint32_t {
  NoError = 0x0,
  Cancel = 0x8,
};

struct FrameHeader {
  std::uint32_t length = 0;  // payload bytes after the header
  std::uint8_t type = 0;     // a FrameType, or an unknown type to pass on
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;  // reserved bit cleared

  bool is(FrameType t) const { return type == static_cast<std::uint8_t>(t); }
  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// Reads a header from the first kFrameHeaderSize bytes at `bytes`.
FrameHeader read_frame_header(const char* bytes);

// Appends a header to `out`.
void append_frame_header(std::string& out, const FrameHeader& header);

// Appends RST_STREAM for `stream` with `code`.
void append_rst_stream(std::string& out, std::uint32_t stream, ErrorCode code);

// Appends WINDOW_UPDATE for `stream` (0: the connection) by `increment`,
// which must be 1..kMaxWindowIncrement.
void append_window_update(std::string& out, std::uint32_t stream, std::uint32_t increment);

// Appends one HEADERS frame (END_STREAM | END_HEADERS) that ends gRPC call
// `stream` with `status`: `:status` 200 and `content-type`
// "application/grpc" first when the call has had no response headers yet (a
// trailers-only answer), then `grpc-status` and, when not empty,
// `grpc-message` percent-encoded. Every field is an HPACK literal without
// indexing, so neither peer's dynamic table changes; a pending dynamic table
// size update (`table_size_update`) is written first, as HPACK asks of the
// first header block after the peer changed its table size.
void append_status_headers(std::string& out, std::uint32_t stream, bool with_response_headers,
                           const GrpcStatus& status, std::optional<std::uint32_t> table_size_update);

// Whether the HPACK header block `block` (whole) leaves the decoder's
// dynamic table as it was: only indexed fields and literals without
// indexing or never indexed, no table size update. False for anything it
// cannot read, so a block in doubt is always delivered.
bool header_block_leaves_table(std::string_view block);

// The header block fragment of a whole HEADERS frame's payload (padding and
// priority taken off), or nullopt when they do not fit.
std::optional<std::string_view> headers_fragment(const FrameHeader& header, std::string_view payload);

// `text` percent-encoded as gRPC carries `grpc-message`: bytes outside
// 0x20-0x7E and '%' itself become "%XX" (upper-case hex).
std::string percent_encode_grpc_message(std::string_view text);

}  // namespace tavrel::wire::http2
