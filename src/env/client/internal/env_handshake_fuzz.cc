// libFuzzer target over the contents of an environment handshake: the reply
// a client checks before it trusts a server (check_handshake_reply, then the
// contract conversion the remote environment applies), and the request a
// server reads (protocol generation and offered editions). The first input
// byte picks the side, the rest is the message. Whatever a peer sends, the
// checks fail cleanly or give a result that holds what they promise: a
// supported edition, at least one lane, the contract as received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/shared_bytes.h"
#include "env/client/internal/env_handshake.h"
#include "wire/contract_conversion.h"
#include "wire/env_pb.h"
#include "wire/handshake.h"
#include "wire/workflow_edition.h"

namespace {

using namespace tavrel;

void exercise_reply(const base::SharedBytes& input) {
  auto reply = wire::proto::decode_message<wire::env_pb::HandshakeResponse>(input);
  if (!reply) return;
  const auto received = reply->env_contract;
  auto result = env::check_handshake_reply(std::move(*reply));
  if (!result) {
    (void)result.error().message();
    return;
  }
  if (!wire::is_supported_edition(result->selected_workflow_edition)) std::abort();
  if (result->num_envs == 0) std::abort();
  if (!received || !(result->env_contract == *received)) std::abort();
  if (auto contract = wire::contract_from_wire(result->env_contract); !contract) {
    (void)contract.error().message();
  }
}

void exercise_request(const base::SharedBytes& input) {
  auto request = wire::proto::decode_message<wire::env_pb::HandshakeRequest>(input);
  if (!request || !request->base) return;
  const auto& base = *request->base;
  if (!wire::is_wire_protocol(base.protocol_generation)) {
    (void)wire::fmt_protocol_mismatch(base.protocol_generation);
  }
  for (const auto& edition : base.supported_workflow_editions) (void)wire::is_supported_edition(edition);
  if (auto chosen = wire::negotiate_edition(base.supported_workflow_editions)) {
    if (!wire::is_supported_edition(*chosen)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A private copy: the decoders keep views into it, which must stay valid.
  auto input = base::SharedBytes::copy_of(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data) + 1, size - 1));
  if (data[0] & 1) {
    exercise_request(input);
  } else {
    exercise_reply(input);
  }
  return 0;
}
