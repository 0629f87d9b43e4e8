// HTTP/2 frame headers and the frames the relay writes itself.
#include "wire/http2_frame.h"

namespace tavrel::wire::http2 {

namespace {

// Encodes and decodes the parts of HTTP/2 the relay handles itself: frame headers, three kinds of
// whole frame, and enough HPACK to write a status and to walk a header block. Writers append to
// the caller's string, and the frame writers build on append_frame_header. The HPACK readers move
// a shared position through the block and report failure when it runs out. For a received HEADERS
// frame, headers_fragment has to strip padding and priority before header_block_leaves_table can
// walk what remains.
void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// An HPACK integer with an `prefix_bits`-bit prefix, the first byte's high
// bits taken from `first`.
void append_hpack_integer(std::string& out, std::uint8_t first, int prefix_bits, std::uint64_t value) {
  // All prefix bits set means that more bytes follow, so a value equal to this maximum cannot fit
  // in the first byte. With 4 bits the maximum is 15, and index 31 becomes 0x0F followed by 0x10
  // (31 - 15 = 16).
  const std::uint64_t max_prefix = (1u << prefix_bits) - 1;
  if (value < max_prefix) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max_prefix));
  value -= max_prefix;
  // Seven bits go out at a time, lowest first, the top bit marking that another byte follows. For
  // 4096 with a 5-bit prefix and first byte 0x20: 0x3F, then 4065 is left, giving 0xE1 and 0x1F.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A string literal, not Huffman-coded.
void append_hpack_string(std::string& out, std::string_view text) {
  append_hpack_integer(out, 0x00, 7, text.size());
  out.append(text);
}

// Literal header field without indexing, the name an index of the static
// table.
void append_literal_indexed_name(std::string& out, std::uint8_t name_index, std::string_view value) {
  append_hpack_integer(out, 0x00, 4, name_index);
  append_hpack_string(out, value);
}

// Literal header field without indexing, new name.
void append_literal(std::string& out, std::string_view name, std::string_view value) {
  // Index 0 in the 4-bit prefix says that the name follows as a string instead of coming from a
  // table.
  out.push_back('\0');
  append_hpack_string(out, name);
  append_hpack_string(out, value);
}

// Static table entries (HPACK appendix A).
constexpr std::uint8_t kStaticStatus200 = 8;   // ":status: 200"
constexpr std::uint8_t kStaticContentType = 31;  // "content-type"

}  // namespace

FrameHeader read_frame_header(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  FrameHeader header;
  // Bytes are read as unsigned and widened before shifting, so high bytes do not turn negative: 00
  // 40 00 gives 16384.
  header.length = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
  header.type = b[3];
  header.flags = b[4];
  header.stream = ((std::uint32_t{b[5]} << 24) | (std::uint32_t{b[6]} << 16) | (std::uint32_t{b[7]} << 8) | b[8]) &
                  0x7FFF'FFFF;
  return header;
}

void append_frame_header(std::string& out, const FrameHeader& header) {
  // Only the low 24 bits of the length are written, so the caller must keep it within
  // kLargestMaxFrameSize.
  out.push_back(static_cast<char>((header.length >> 16) & 0xFF));
  out.push_back(static_cast<char>((header.length >> 8) & 0xFF));
  out.push_back(static_cast<char>(header.length & 0xFF));
  out.push_back(static_cast<char>(header.type));
  out.push_back(static_cast<char>(header.flags));
  append_u32(out, header.stream & 0x7FFF'FFFF);
}

void append_rst_stream(std::string& out, std::uint32_t stream, ErrorCode code) {
  append_frame_header(out, {4, static_cast<std::uint8_t>(FrameType::RstStream), 0, stream});
  append_u32(out, static_cast<std::uint32_t>(code));
}

void append_window_update(std::string& out, std::uint32_t stream, std::uint32_t increment) {
  append_frame_header(out, {4, static_cast<std::uint8_t>(FrameType::WindowUpdate), 0, stream});
  append_u32(out, increment & kMaxWindowIncrement);
}

void append_status_headers(std::string& out, std::uint32_t stream, bool with_response_headers,
                           const GrpcStatus& status, std::optional<std::uint32_t> table_size_update) {
  // The block is built apart from `out` because the frame header in front of it needs its final
  // size. Within the block the order matters: the table size update comes before any field, and
  // the `:status` pseudo-header before the regular ones.
  std::string block;
  // Dynamic table size update: 001xxxxx.
  if (table_size_update) append_hpack_integer(block, 0x20, 5, *table_size_update);
  if (with_response_headers) {
    // Indexed field 1xxxxxxx: the static ":status: 200" adds nothing to the
    // dynamic table either.
    append_hpack_integer(block, 0x80, 7, kStaticStatus200);
    append_literal_indexed_name(block, kStaticContentType, "application/grpc");
  }
  append_literal(block, "grpc-status", std::to_string(status.code_number()));
  if (!status.message.empty()) append_literal(block, "grpc-message", percent_encode_grpc_message(status.message));
  append_frame_header(out, {static_cast<std::uint32_t>(block.size()), static_cast<std::uint8_t>(FrameType::Headers),
                            static_cast<std::uint8_t>(kFlagEndStream | kFlagEndHeaders), stream});
  out += block;
}

namespace {

// Reads an HPACK integer with a `prefix_bits`-bit prefix at `at`.
std::optional<std::uint64_t> read_hpack_integer(std::string_view block, std::size_t& at, int prefix_bits) {
  if (at >= block.size()) return std::nullopt;
  const std::uint64_t max_prefix = (1u << prefix_bits) - 1;
  std::uint64_t value = static_cast<unsigned char>(block[at++]) & max_prefix;
  if (value < max_prefix) return value;
  // At most nine continuation bytes are taken, the last shifted by 56, so the sum stays within 64
  // bits. A number that runs on longer is given up as unreadable.
  for (int shift = 0; shift <= 56; shift += 7) {
    if (at >= block.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(block[at++]);
    value += std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

bool skip_hpack_string(std::string_view block, std::size_t& at) {
  auto length = read_hpack_integer(block, at, 7);
  // The length is compared with what remains rather than added to `at`, where a huge value could
  // wrap around. `at` never passes the end, so the subtraction cannot wrap either.
  if (!length || *length > block.size() - at) return false;
  at += static_cast<std::size_t>(*length);
  return true;
}

}  // namespace

bool header_block_leaves_table(std::string_view block) {
  std::size_t at = 0;
  while (at < block.size()) {
    const auto first = static_cast<unsigned char>(block[at]);
    if ((first & 0x80) != 0) {
      if (!read_hpack_integer(block, at, 7)) return false;
    } else if ((first & 0xE0) == 0x00) {
      // 0000xxxx without indexing, 0001xxxx never indexed.
      auto name_index = read_hpack_integer(block, at, 4);
      if (!name_index) return false;
      // With index 0 two strings follow, name then value; with any other index only the value
      // does. Both must be skipped for `at` to land on the next field.
      if (*name_index == 0 && !skip_hpack_string(block, at)) return false;
      if (!skip_hpack_string(block, at)) return false;
    } else {
      return false;  // 01xxxxxx adds to the table, 001xxxxx resizes it
    }
  }
  // Reached only when the last field ended exactly at the block's end; an empty block also counts
  // as leaving the table alone.
  return true;
}

std::optional<std::string_view> headers_fragment(const FrameHeader& header, std::string_view payload) {
  // The pad length is the first byte but the padding is the tail, so it is cut off last, once the
  // 5 priority bytes are gone. A 20-byte payload with both flags and a pad of 4 leaves 20 - 1 - 5
  // - 4 = 10 bytes. The result is a view into the caller's payload.
  std::size_t pad = 0;
  if (header.has(kFlagPadded)) {
    if (payload.empty()) return std::nullopt;
    pad = static_cast<unsigned char>(payload[0]);
    payload.remove_prefix(1);
  }
  if (header.has(kFlagPriority)) {
    if (payload.size() < 5) return std::nullopt;
    payload.remove_prefix(5);
  }
  if (pad > payload.size()) return std::nullopt;
  payload.remove_suffix(pad);
  return payload;
}

std::string percent_encode_grpc_message(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and `u >> 4` would index before
    // kHex. The two UTF-8 bytes C3 A9 become "%C3%A9", and "50%" becomes "50%25".
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u <= 0x7E && u != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

}  // namespace tavrel::wire::http2
