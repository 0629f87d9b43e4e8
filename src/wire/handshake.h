// Handshake contents: the constants every participant announces, the check
// of a peer's protocol generation, capability maps and the request base that
// both clients send.
//
// Generations and editions are always compared after trimming Unicode
// White_Space, then byte for byte. Choosing a common workflow edition is in
// workflow_edition.h.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "wire/core_pb.h"

namespace tavrel::wire {

// ---- Constants -----------------------------------------------------------------

inline constexpr std::string_view kProtocolGeneration = "tavrel-wire-v1";
inline constexpr std::string_view kPackageVersion = base::kVersion;
inline constexpr std::string_view kWorkflowBase = "2026.06";
inline constexpr std::string_view kBuildCohort = "0.1.0-rc.8";
inline constexpr std::string_view kBuildSource = "release";
// The one workflow edition this build speaks: base, hyphen, build cohort.
inline constexpr std::string_view kWorkflowEdition = "2026.06-0.1.0-rc.8";
inline constexpr std::array<std::string_view, 1> kSupportedWorkflowEditions = {kWorkflowEdition};

inline constexpr std::string_view kEnvComponent = "tavrel-env";
inline constexpr std::string_view kModelComponent = "tavrel-model";
// Advertised by model servers in their Handshake reply.
inline constexpr std::string_view kConcurrentPredictCapability = "tavrel.model.concurrent_predict.v1";

// ---- Checks ----------------------------------------------------------------------

// True when the trimmed `generation` equals "tavrel-wire-v1".
bool is_wire_protocol(std::string_view generation);

// True when the trimmed `edition` equals a supported workflow edition. The
// serving side's check of an edition a client pins for its session.
bool is_supported_edition(std::string_view edition);

// A fresh list of the supported workflow editions, in order.
std::vector<std::string> supported_editions();

// "protocol generation {peer} not compatible with server tavrel-wire-v1",
// with the peer's generation as received (not trimmed).
std::string fmt_protocol_mismatch(std::string_view peer_generation);

// ---- Building ----------------------------------------------------------------------

// Each name mapped to "true"; duplicates collapse into one entry.
core_pb::StringMap capabilities_map(std::span<const std::string> names);

// The base of a Handshake request from `component`: the protocol
// generation, local_peer_info(component), capabilities_map(capabilities) and
// the supported editions. Both clients pass no capabilities.
core_pb::HandshakeRequest handshake_request_base(std::string_view component,
                                                 std::span<const std::string> capabilities = {});

}  // namespace tavrel::wire
