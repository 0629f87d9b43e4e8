// TelemetrySample: one measurement of a route, and the fourteen phases (the
// metric names with their units) that a reply's timing record turns into.
//
// Every text here is static: a sample is three pointers and a number, so
// recording one never allocates.
#pragma once

#include <string_view>

#include "runtime/telemetry_snapshot.h"

namespace tavrel::runtime {

struct TelemetryPhase {
  std::string_view name;
  TelemetryUnit unit = TelemetryUnit::Ms;
  friend bool operator==(const TelemetryPhase&, const TelemetryPhase&) = default;
};

inline constexpr TelemetryPhase kPhaseRpcTotal{"rpc.total", TelemetryUnit::Ms};
inline constexpr TelemetryPhase kPhaseEndpointTotal{"endpoint.total", TelemetryUnit::Ms};
inline constexpr TelemetryPhase kPhaseEndpointDecode{"endpoint.decode", TelemetryUnit::Ms};
inline constexpr TelemetryPhase kPhaseEndpointUser{"endpoint.user", TelemetryUnit::Ms};
inline constexpr TelemetryPhase kPhaseEndpointEncode{"endpoint.encode", TelemetryUnit::Ms};
inline constexpr TelemetryPhase kPhaseEndpointQueue{"endpoint.queue", TelemetryUnit::Ms};
inline constexpr TelemetryPhase kPhasePredictAdapter{"predict.adapter", TelemetryUnit::Ms};
inline constexpr TelemetryPhase kPhaseLaneSkew{"lane.skew", TelemetryUnit::Ms};
inline constexpr TelemetryPhase kPhasePredictInFlight{"predict.in_flight", TelemetryUnit::Count};
inline constexpr TelemetryPhase kPhaseHeldEpisodes{"held.episodes", TelemetryUnit::Count};
inline constexpr TelemetryPhase kPhaseHeldBytes{"held.bytes", TelemetryUnit::Bytes};
inline constexpr TelemetryPhase kPhaseRequestBytes{"request.bytes", TelemetryUnit::Bytes};
inline constexpr TelemetryPhase kPhaseResponseBytes{"response.bytes", TelemetryUnit::Bytes};
inline constexpr TelemetryPhase kPhaseGroupSize{"group.size", TelemetryUnit::Count};

// The operations and sides a sample names.
inline constexpr std::string_view kOpEnvReset = "env.reset";
inline constexpr std::string_view kOpEnvStep = "env.step";
inline constexpr std::string_view kOpModelPredict = "model.predict";
inline constexpr std::string_view kOpRunnerRound = "runner.round";
inline constexpr std::string_view kOpRunnerTransformAction = "runner.transform_action";
inline constexpr std::string_view kOpRunnerTransformObservation = "runner.transform_observation";
inline constexpr std::string_view kComponentEnv = "env";
inline constexpr std::string_view kComponentModel = "model";
inline constexpr std::string_view kComponentRunner = "runner";

struct TelemetrySample {
  std::string_view op;         // static text, one of the kOp* above
  std::string_view component;  // static text, one of the kComponent* above
  double value = 0.0;          // in the phase's unit; durations in ms
  TelemetryPhase phase;
};

}  // namespace tavrel::runtime
