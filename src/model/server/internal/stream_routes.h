// StreamRoutes: the routes that the requests of one model Join stream
// resolved, so that a close on the stream releases those routes and no other
// client's, and so that a stream's end releases whatever its client left:
// a client dropped without a close would otherwise leave its routes (served
// route, adapter state) on the server for as long as it runs.
//
// Each route is recorded with the route spec the stream's resolve put in the
// route table. Releasing it does anything only while the table entry still
// holds that spec: a later resolve of the same env id on another stream owns
// the route from then on. The engine drops its route first, and the table
// entry goes once it has (a route the engine still holds keeps its entry).
//
// Ownership and threads: one per Join stream, shared by the stream's
// dispatch and its request tasks, which run on strands of their own; a
// std::mutex guards the record for one map operation at a time, never
// across a wait. Once the last holder lets go (the stream and every request
// of it have ended), the routes still recorded are released by a detached
// task on the stream's executor.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "model/engine/model_handler.h"
#include "model/server/model_route_table.h"
#include "wire/contract_conversion.h"
#include "wire/service_error.h"

namespace tavrel::model {

using StreamRoute = std::pair<std::string, std::shared_ptr<const wire::EnvContract>>;

class StreamRoutes {
 public:
  // `adapter_routes` may be null (an engine that resolves no routes).
  StreamRoutes(asio::any_io_executor executor, std::shared_ptr<ModelRouteTable> table,
               std::shared_ptr<AdapterRoutes> adapter_routes);
  ~StreamRoutes();
  StreamRoutes(const StreamRoutes&) = delete;
  StreamRoutes& operator=(const StreamRoutes&) = delete;

  // The stream resolved `env_id` with `route_spec` (replacing its own
  // earlier record of the id).
  void record(std::string env_id, std::shared_ptr<const wire::EnvContract> route_spec);
  // The stream released `env_id` itself.
  void forget(const std::string& env_id);
  // Every recorded route, sorted by env id; the record is left empty.
  std::vector<StreamRoute> take_all();
  std::size_t size() const;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<ModelRouteTable> table_;
  std::shared_ptr<AdapterRoutes> adapter_routes_;
  mutable std::mutex mutex_;  // guards routes_
  std::unordered_map<std::string, std::shared_ptr<const wire::EnvContract>> routes_;
};

// Releases one route a stream resolved, as described above: nothing at all
// when the table no longer holds the stream's spec for the id; otherwise the
// engine's route (a failure is returned, the entry left), then the entry.
asio::awaitable<std::expected<void, wire::ServiceError>> release_stream_route(
    ModelRouteTable& table, const std::shared_ptr<AdapterRoutes>& adapter_routes, StreamRoute route);

}  // namespace tavrel::model
