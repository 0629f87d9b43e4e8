// ServingHealthService: the standard gRPC health service
// (grpc.health.v1.Health, Check and Watch) of one model server, registered
// on that server alone.
//
// The whole server (the empty service name) is SERVING for the whole run;
// no other name has a status: Check answers NOT_FOUND for it and Watch
// reports SERVICE_UNKNOWN, as the protocol asks. gRPC C++'s built-in
// health service is process-wide and would also show on the environment
// servers of the same process, hence this one.
//
// A Watch stays open after its one status (the status never changes)
// until the client cancels it or `end_watches` finishes it, which the
// serve run does when shutdown is requested so that an open Watch never
// holds up the drain.
//
// Threads: the handlers run on gRPC's threads; end_watches may be called
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <map>
#include <string>

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>

namespace tavrel::model {

inline constexpr std::int32_t kHealthServing = 1;
inline constexpr std::int32_t kHealthServiceUnknown = 3;

// The service name of a HealthCheckRequest message, or a decode failure.
std::expected<std::string, std::string> decode_health_request(const std::string& bytes);
// A HealthCheckResponse with `status`.
std::string encode_health_response(std::int32_t status);

class ServingHealthService final : public grpc::Service {
 public:
  ServingHealthService();
  ~ServingHealthService() override;

  // Finishes every open Watch with status OK; later Watches end at once.
  void end_watches();

  class WatchReactor;

 private:
  friend class WatchReactor;
  // Removes `reactor` from the open Watches and hands back the share that
  // kept it alive.
  std::shared_ptr<WatchReactor> take(WatchReactor* reactor);

  std::mutex mutex_;
  bool ended_ = false;  // guarded by mutex_
  // Every Watch gRPC has not yet called OnDone for; the share keeps a
  // reactor alive while end_watches finishes it.
  std::map<WatchReactor*, std::shared_ptr<WatchReactor>> watches_;  // guarded by mutex_
};

// The health service for a serve call.
std::shared_ptr<ServingHealthService> serving_health_service();

}  // namespace tavrel::model
