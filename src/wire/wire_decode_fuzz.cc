// libFuzzer target over the top-level decoders of the spaces and core
// packages. For every input, each decoder must either fail cleanly or give a
// message whose encoding is stable: encoding it, decoding that and encoding
// again yields the same bytes, and encoded_len agrees with them. Reading past
// the input or unbounded recursion shows up as a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/core_pb.h"
#include "wire/spaces_pb.h"

namespace {

using namespace tavrel::wire;

template <class M>
void exercise(const tavrel::base::SharedBytes& input) {
  auto first = proto::decode_message<M>(input);
  if (!first) {
    // Building the text walks the whole path; it must not fail either.
    (void)first.error().message();
    return;
  }
  (void)proto::debug_text(*first);
  std::vector<std::byte> once = proto::encode_to_vector(*first);
  if (encoded_len(*first) != once.size()) std::abort();
  auto second = proto::decode_message<M>(tavrel::base::SharedBytes::copy_of(once));
  if (!second) std::abort();
  if (proto::encode_to_vector(*second) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy: the decoders keep views into it, which must stay valid.
  auto input = tavrel::base::SharedBytes::copy_of(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  exercise<spaces_pb::SpaceSpec>(input);
  exercise<spaces_pb::SpaceValue>(input);
  exercise<spaces_pb::MetaValue>(input);
  exercise<spaces_pb::MetaMap>(input);
  exercise<core_pb::EnvSpec>(input);
  exercise<core_pb::EnvContract>(input);
  exercise<core_pb::PeerInfo>(input);
  exercise<core_pb::HandshakeRequest>(input);
  exercise<core_pb::HandshakeResponse>(input);
  exercise<core_pb::ShutdownRequest>(input);
  exercise<core_pb::ShutdownResponse>(input);
  return 0;
}
