// libFuzzer target over the decoders of every message of the env and model
// packages: the Handshake and Shutdown wrappers and the Join envelopes the
// services decode first, and each request and response kind on its own. The
// first input byte picks the message, the rest is its encoding. A decoder
// must either fail cleanly or give a message whose encoding is stable:
// encoding it, decoding that and encoding again yields the same bytes, and
// encoded_len agrees with them. Reading past the input or unbounded
// recursion shows up as a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/env_pb.h"
#include "wire/model_pb.h"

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
  const std::vector<std::byte> once = proto::encode_to_vector(*first);
  if (encoded_len(*first) != once.size()) std::abort();
  auto second = proto::decode_message<M>(tavrel::base::SharedBytes::copy_of(once));
  if (!second) std::abort();
  if (proto::encode_to_vector(*second) != once) std::abort();
}

using Exercise = void (*)(const tavrel::base::SharedBytes&);

// Services first: what a server decodes before anything else.
constexpr Exercise kMessages[] = {
    exercise<env_pb::JoinRequest>,
    exercise<env_pb::HandshakeRequest>,
    exercise<env_pb::ShutdownRequest>,
    exercise<model_pb::JoinRequest>,
    exercise<model_pb::HandshakeRequest>,
    exercise<model_pb::ShutdownRequest>,
    exercise<env_pb::JoinResponse>,
    exercise<env_pb::HandshakeResponse>,
    exercise<env_pb::ShutdownResponse>,
    exercise<model_pb::JoinResponse>,
    exercise<model_pb::HandshakeResponse>,
    exercise<model_pb::ShutdownResponse>,
    exercise<env_pb::EpisodeMetadata>,
    exercise<env_pb::ResetRequest>,
    exercise<env_pb::StepRequest>,
    exercise<env_pb::RenderRequest>,
    exercise<env_pb::CloseEnvsRequest>,
    exercise<env_pb::ConfigureEnvRequest>,
    exercise<env_pb::ResetResponse>,
    exercise<env_pb::StepResponse>,
    exercise<env_pb::RenderResponse>,
    exercise<env_pb::CloseEnvsResponse>,
    exercise<env_pb::ConfigureEnvResponse>,
    exercise<env_pb::EnvError>,
    exercise<model_pb::AdapterContext>,
    exercise<model_pb::ResolveAdapterRequest>,
    exercise<model_pb::ResolveAdapterResponse>,
    exercise<model_pb::EpisodeInfo>,
    exercise<model_pb::PredictRequest>,
    exercise<model_pb::PredictResponse>,
    exercise<model_pb::GroupedPredictRequest>,
    exercise<model_pb::ModelError>,
    exercise<model_pb::GroupedPredictResult>,
    exercise<model_pb::GroupedPredictResponse>,
    exercise<model_pb::ReleaseAdapterRequest>,
    exercise<model_pb::ReleaseAdapterResponse>,
    exercise<model_pb::ResetAdapterRequest>,
    exercise<model_pb::ResetAdapterResponse>,
    exercise<model_pb::CloseParticipantRequest>,
    exercise<model_pb::CloseParticipantResponse>,
};
constexpr std::size_t kMessageCount = sizeof(kMessages) / sizeof(kMessages[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A private copy: the decoders keep views into it, which must stay valid.
  auto input = tavrel::base::SharedBytes::copy_of(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data) + 1, size - 1));
  kMessages[data[0] % kMessageCount](input);
  return 0;
}
