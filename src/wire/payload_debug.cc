/*
 * Appends payload bytes to the caller's string as a number list or a byte-string literal, keeping
 * what the string already holds. Short payloads go whole to the plain helpers of proto_debug.h,
 * while longer ones show a prefix and a size note that both forms share.
 */
#include "wire/payload_debug.h"

#include <algorithm>

#include "wire/proto_debug.h"

namespace tavrel::wire::proto {

namespace {

void append_size_note(std::string& out, std::size_t size) {
  out += "... (";
  out += std::to_string(size);
  out += " bytes)";
}

}  // namespace

void append_debug_payload_list(std::string& out, std::span<const std::byte> v) {
  if (v.size() <= kDebugPayloadBytesShown) {
    append_debug_byte_list(out, v);
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < kDebugPayloadBytesShown; ++i) {
    out += std::to_string(static_cast<unsigned>(v[i]));
    // The comma follows the last shown byte too, because the size note comes next inside the
    // brackets.
    out += ", ";
  }
  append_size_note(out, v.size());
  out.push_back(']');
}

void append_debug_payload_string(std::string& out, std::span<const std::byte> v) {
  // first() must not be asked for more bytes than the span has, hence the min.
  append_debug_byte_string(out, v.first(std::min(v.size(), kDebugPayloadBytesShown)));
  if (v.size() > kDebugPayloadBytesShown) append_size_note(out, v.size());
}

void append_debug_payload_value(std::string& out, const spaces_pb::SpaceValue& v) {
  out += "SpaceValue { leaves: [";
  bool first = true;
  for (const base::SharedBytes& leaf : v.leaves) {
    if (!first) out += ", ";
    first = false;
    append_debug_payload_string(out, leaf.span());
  }
  out += "] }";
}

}  // namespace tavrel::wire::proto
