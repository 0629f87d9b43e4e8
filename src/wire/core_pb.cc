/*
 * Binds each record to its protobuf layout. A table per message gives the field number, name,
 * member pointer and codec of each field, and the macros at the end turn each table into that
 * message's operations. Tables refer to nested messages by record type, so an EnvContract reaches
 * the fields of its EnvSpec through that record's own operations. The numbers and codecs are the
 * format shared with peers: changing one makes old and new builds misread each other, and a member
 * added to a record needs a row here to travel.
 */
#include "wire/core_pb.h"

#include "wire/proto_fields.h"

namespace tavrel::wire::core_pb {

namespace {

using namespace ::tavrel::wire::proto;
using spaces_pb::MetaMap;
using spaces_pb::SpaceSpec;

using AutoresetCodec = EnumCodec<&wire_autoreset_mode_name>;

using EnvSpecTable =
    Table<"EnvSpec", Implicit<1, "id", &EnvSpec::id, StringCodec>,
          Message<2, "action_space", &EnvSpec::action_space, SpaceSpec>,
          Message<3, "observation_space", &EnvSpec::observation_space, SpaceSpec>,
          Message<4, "metadata", &EnvSpec::metadata, MetaMap>>;

using EnvContractTable =
    Table<"EnvContract", Message<1, "spec", &EnvContract::spec, EnvSpec>,
          Implicit<2, "num_envs", &EnvContract::num_envs, Uint32Codec>,
          Implicit<3, "render_mode", &EnvContract::render_mode, StringCodec>,
          Implicit<4, "autoreset_mode", &EnvContract::autoreset_mode, AutoresetCodec>>;

using PeerInfoTable =
    Table<"PeerInfo", Implicit<1, "component", &PeerInfo::component, StringCodec>,
          Implicit<2, "package_version", &PeerInfo::package_version, StringCodec>,
          Implicit<3, "language", &PeerInfo::language, StringCodec>,
          Implicit<4, "language_version", &PeerInfo::language_version, StringCodec>,
          Implicit<5, "os", &PeerInfo::os, StringCodec>,
          Implicit<6, "os_version", &PeerInfo::os_version, StringCodec>,
          Implicit<7, "arch", &PeerInfo::arch, StringCodec>,
          Map<8, "framework_versions", &PeerInfo::framework_versions, StringCodec>,
          Map<15, "extra", &PeerInfo::extra, StringCodec>>;

using HandshakeRequestTable = Table<
    "HandshakeRequest",
    Implicit<1, "protocol_generation", &HandshakeRequest::protocol_generation, StringCodec>,
    Message<2, "peer_info", &HandshakeRequest::peer_info, PeerInfo>,
    Map<3, "capabilities", &HandshakeRequest::capabilities, StringCodec>,
    Repeated<4, "supported_workflow_editions", &HandshakeRequest::supported_workflow_editions,
             StringCodec>>;

using HandshakeResponseTable = Table<
    "HandshakeResponse", Implicit<1, "compatible", &HandshakeResponse::compatible, BoolCodec>,
    Message<2, "peer_info", &HandshakeResponse::peer_info, PeerInfo>,
    Map<3, "capabilities", &HandshakeResponse::capabilities, StringCodec>,
    Repeated<4, "supported_workflow_editions", &HandshakeResponse::supported_workflow_editions,
             StringCodec>,
    Optional<5, "error_message", &HandshakeResponse::error_message, StringCodec>>;

using ShutdownRequestTable =
    Table<"ShutdownRequest", Implicit<1, "reason", &ShutdownRequest::reason, StringCodec>>;

using ShutdownResponseTable =
    Table<"ShutdownResponse", Implicit<1, "accepted", &ShutdownResponse::accepted, BoolCodec>,
          Implicit<2, "message", &ShutdownResponse::message, StringCodec>>;

}  // namespace

// Also serves as the template argument of the enum codec above, so a new mode needs its case here
// as well as in the enum. The views point at string literals and stay valid for the whole run. A
// number such as 4 has no name and gives nullopt, which is not itself a decoding error: refusing
// the number is left to autoreset_mode_from_wire.
std::optional<std::string_view> wire_autoreset_mode_name(std::int32_t number) {
  switch (number) {
    case 0: return "Unspecified";
    case 1: return "NextStep";
    case 2: return "SameStep";
    case 3: return "Disabled";
    default: return std::nullopt;
  }
}

// These stand outside the unnamed namespace because they define what the header declares for other
// source files. A new message needs three matching pieces: its declaration in the header, its
// table above and its line here.
TAVREL_PROTO_DEFINE_OPS(EnvSpec, EnvSpecTable)
TAVREL_PROTO_DEFINE_OPS(EnvContract, EnvContractTable)
TAVREL_PROTO_DEFINE_OPS(PeerInfo, PeerInfoTable)
TAVREL_PROTO_DEFINE_OPS(HandshakeRequest, HandshakeRequestTable)
TAVREL_PROTO_DEFINE_OPS(HandshakeResponse, HandshakeResponseTable)
TAVREL_PROTO_DEFINE_OPS(ShutdownRequest, ShutdownRequestTable)
TAVREL_PROTO_DEFINE_OPS(ShutdownResponse, ShutdownResponseTable)

}  // namespace tavrel::wire::core_pb
