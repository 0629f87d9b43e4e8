// libFuzzer target over what a peer's spaces and values go through: a wire
// SpaceSpec converted into the validated record, and a SpaceValue's leaf slabs
// decoded into lane values under that spec.
//
// Input: one byte of lane count (a large shape in the spec reaches the
// length overflows), a varint length, that many bytes of SpaceSpec, and the
// rest a SpaceValue. Properties:
// - an accepted spec converts back to a wire spec that is accepted again and
//   converts to the same bytes;
// - decoded lanes encode again, under the same spec, to slabs of the same
//   lengths (the decoder accepted nothing the encoder cannot write and lost
//   nothing on the way), and that encoding decodes and encodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/leaf_codec.h"
#include "wire/spaces_pb.h"
#include "wire/spec_conversion.h"

namespace {

using namespace tavrel;

struct Cursor {
  std::span<const std::byte> rest;

  std::optional<std::uint8_t> byte() {
    if (rest.empty()) return std::nullopt;
    auto b = static_cast<std::uint8_t>(rest.front());
    rest = rest.subspan(1);
    return b;
  }
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = byte();
      if (!b) return std::nullopt;
      v |= static_cast<std::uint64_t>(*b & 0x7F) << shift;
      if ((*b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  std::optional<std::span<const std::byte>> take(std::uint64_t n) {
    if (n > rest.size()) return std::nullopt;
    auto out = rest.first(static_cast<std::size_t>(n));
    rest = rest.subspan(static_cast<std::size_t>(n));
    return out;
  }
};

std::vector<std::byte> wire_bytes(const spaces::SpaceSpec& spec) {
  return wire::proto::encode_to_vector(wire::space_spec_to_wire(spec));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cursor in{std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size)};
  auto lanes = in.byte();
  auto spec_len = in.varint();
  if (!lanes || !spec_len) return 0;
  auto spec_bytes = in.take(*spec_len);
  if (!spec_bytes) return 0;

  auto wire_spec = wire::proto::decode_message<wire::spaces_pb::SpaceSpec>(base::SharedBytes::copy_of(*spec_bytes));
  if (!wire_spec) return 0;
  auto spec = wire::space_spec_from_wire(*wire_spec);
  if (!spec) {
    (void)spec.error().message();
    return 0;
  }
  const std::vector<std::byte> canonical = wire_bytes(*spec);
  auto again = wire::space_spec_from_wire(wire::space_spec_to_wire(*spec));
  if (!again || wire_bytes(*again) != canonical) std::abort();

  // The decoders keep views into the value's buffer: a private copy that
  // outlives them.
  auto value = wire::proto::decode_message<wire::spaces_pb::SpaceValue>(base::SharedBytes::copy_of(in.rest));
  if (!value) return 0;
  auto lanes_decoded = wire::decode_space_value(*value, *spec, *lanes);
  if (!lanes_decoded) {
    (void)lanes_decoded.error().message();
    return 0;
  }
  if (lanes_decoded->size() != *lanes) std::abort();
  auto encoded = wire::encode_space_value(*lanes_decoded, *spec);
  if (!encoded || encoded->leaves.size() != value->leaves.size()) std::abort();
  for (std::size_t leaf = 0; leaf < value->leaves.size(); ++leaf) {
    if (encoded->leaves[leaf].size() != value->leaves[leaf].size()) std::abort();
  }
  // MultiBinary flags read any non-zero byte as 1, so the first encoding may
  // differ from the received bytes there; from then on it is fixed.
  auto redecoded = wire::decode_space_value(*encoded, *spec, *lanes);
  if (!redecoded) std::abort();
  auto reencoded = wire::encode_space_value(*redecoded, *spec);
  if (!reencoded || !(*reencoded == *encoded)) std::abort();
  return 0;
}
