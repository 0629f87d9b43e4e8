// ClientEnvEndpoint: the environment side of a local run, an EnvEndpoint
// over one connected and handshaked environment client.
//
// Reset and step are the client's own requests (its spans, its request ids,
// its pairing of replies), each followed by taking the client's timing
// record, which leaves the client's slot empty. Close is the client's close
// raced against a deadline.
//
// Ownership and threads: the endpoint shares the client with whatever it
// starts, so a close abandoned at its deadline winds down after the
// endpoint is gone. The client allows one operation at a time, so neither
// may the endpoint's caller; after a close has been abandoned the client is
// not used again. The client aborts the process when two operations
// overlap, and a call the route has dropped (its token fired, its deadline
// passed) is still unwinding when the next one, the shutdown's close above
// all, starts: so each operation holds the endpoint's lock for its whole
// run, and the next waits for it in start order.
#pragma once

#include <memory>

#include "base/async_mutex.h"

#include "env/client/env_client.h"
#include "runtime/route_endpoints.h"

namespace tavrel::runtime {

class ClientEnvEndpoint final : public EnvEndpoint {
 public:
  explicit ClientEnvEndpoint(std::shared_ptr<env::EnvClient> client);

  const std::shared_ptr<env::EnvClient>& client() const { return client_; }

  EndpointCall<EnvReply<wire::env_pb::ResetResponse>> reset(wire::env_pb::ResetRequest request) override;
  EndpointCall<EnvReply<wire::env_pb::StepResponse>> step(wire::env_pb::StepRequest request) override;
  // Success once the client's close completes before now + timeout (its
  // final episodes are dropped); the close's WireError display text when it
  // fails; "deadline has elapsed" when the deadline passes first, the close
  // then running on to its end in the background. A timeout beyond the
  // clock's range means no deadline.
  EndpointCloseResult close(Duration timeout) override;

 private:
  std::shared_ptr<env::EnvClient> client_;
  // Shared with the operations' frames, which may outlive the endpoint.
  std::shared_ptr<base::AsyncMutex> in_use_;
};

// The text of a close abandoned at its deadline.
inline constexpr std::string_view kEnvCloseDeadlineText = "deadline has elapsed";

}  // namespace tavrel::runtime
