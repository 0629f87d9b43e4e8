// libFuzzer target over the contract conversions: a received EnvSpec (as a
// model's adapter request carries it) or EnvContract (as an environment's
// Handshake reply carries it) into the flat contract record. The first input
// byte picks which, the rest is the message. An accepted contract converts
// back to a wire message that is accepted again and gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/contract_conversion.h"
#include "wire/core_pb.h"

namespace {

using namespace tavrel::wire;

void exercise_spec(const tavrel::base::SharedBytes& input) {
  auto wire = proto::decode_message<core_pb::EnvSpec>(input);
  if (!wire) return;
  auto contract = env_spec_from_wire(std::move(*wire));
  if (!contract) {
    (void)contract.error().message();
    return;
  }
  const std::vector<std::byte> canonical = proto::encode_to_vector(env_spec_to_wire(*contract));
  auto again = env_spec_from_wire(env_spec_to_wire(*contract));
  if (!again || proto::encode_to_vector(env_spec_to_wire(*again)) != canonical) std::abort();
}

void exercise_contract(const tavrel::base::SharedBytes& input) {
  auto wire = proto::decode_message<core_pb::EnvContract>(input);
  if (!wire) return;
  auto contract = contract_from_wire(std::move(*wire));
  if (!contract) {
    (void)contract.error().message();
    return;
  }
  // Only the three known modes come out of the mapping.
  if (contract->autoreset_mode < kAutoresetNextStep || contract->autoreset_mode > kAutoresetDisabled) {
    std::abort();
  }
  const std::vector<std::byte> canonical = proto::encode_to_vector(contract_to_wire(*contract));
  auto again = contract_from_wire(contract_to_wire(*contract));
  if (!again || proto::encode_to_vector(contract_to_wire(*again)) != canonical) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A private copy: the decoders keep views into it, which must stay valid.
  auto input = tavrel::base::SharedBytes::copy_of(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data) + 1, size - 1));
  if (data[0] & 1) {
    exercise_contract(input);
  } else {
    exercise_spec(input);
  }
  return 0;
}
