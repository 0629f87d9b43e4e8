// Wire messages of the protobuf package tavrel.core.v1: what the environment
// and model services have in common (environment description and contract,
// peer identity, the handshake and shutdown bases), as plain records.
//
// Same record conventions as spaces_pb.h. These messages always travel
// embedded in a message of the env or model package, so their nesting budget
// is whatever the enclosing message left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/proto_message.h"
#include "wire/spaces_pb.h"

namespace tavrel::wire::core_pb {

// What a vectorized environment does with a lane whose episode has ended.
// Records keep the number; layers above refuse numbers they do not know.
enum class WireAutoresetMode : std::int32_t {
  UNSPECIFIED = 0,
  NEXT_STEP = 1,
  SAME_STEP = 2,
  DISABLED = 3,
};

// "Unspecified", "NextStep", "SameStep", "Disabled"; nullopt otherwise.
std::optional<std::string_view> wire_autoreset_mode_name(std::int32_t number);

// Text-to-text map of the handshake messages. Entries omit an empty key and
// an empty value on the wire.
using StringMap = std::map<std::string, std::string>;

struct EnvSpec {
  std::string id;
  std::optional<spaces_pb::SpaceSpec> action_space;
  std::optional<spaces_pb::SpaceSpec> observation_space;
  std::optional<spaces_pb::MetaMap> metadata;
  friend bool operator==(const EnvSpec&, const EnvSpec&) = default;
};

struct EnvContract {
  std::optional<EnvSpec> spec;
  std::uint32_t num_envs = 0;
  std::string render_mode;
  std::int32_t autoreset_mode = 0;  // a WireAutoresetMode number
  friend bool operator==(const EnvContract&, const EnvContract&) = default;
};

struct PeerInfo {
  std::string component;
  std::string package_version;
  std::string language;
  std::string language_version;
  std::string os;
  std::string os_version;
  std::string arch;
  StringMap framework_versions;
  StringMap extra;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct HandshakeRequest {
  std::string protocol_generation;
  std::optional<PeerInfo> peer_info;
  StringMap capabilities;
  std::vector<std::string> supported_workflow_editions;
  friend bool operator==(const HandshakeRequest&, const HandshakeRequest&) = default;
};

struct HandshakeResponse {
  bool compatible = false;
  std::optional<PeerInfo> peer_info;
  StringMap capabilities;
  std::vector<std::string> supported_workflow_editions;
  // Has presence: a set empty text is written and read back as set.
  std::optional<std::string> error_message;
  friend bool operator==(const HandshakeResponse&, const HandshakeResponse&) = default;
};

struct ShutdownRequest {
  std::string reason;
  friend bool operator==(const ShutdownRequest&, const ShutdownRequest&) = default;
};

struct ShutdownResponse {
  bool accepted = false;
  std::string message;
  friend bool operator==(const ShutdownResponse&, const ShutdownResponse&) = default;
};

TAVREL_PROTO_MESSAGE_OPS(EnvSpec);
TAVREL_PROTO_MESSAGE_OPS(EnvContract);
TAVREL_PROTO_MESSAGE_OPS(PeerInfo);
TAVREL_PROTO_MESSAGE_OPS(HandshakeRequest);
TAVREL_PROTO_MESSAGE_OPS(HandshakeResponse);
TAVREL_PROTO_MESSAGE_OPS(ShutdownRequest);
TAVREL_PROTO_MESSAGE_OPS(ShutdownResponse);

}  // namespace tavrel::wire::core_pb
