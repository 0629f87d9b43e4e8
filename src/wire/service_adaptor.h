// The server adaptors of the two services: `EnvServiceServer` and
// `ModelServiceServer`, one template over the service interface.
//
// An adaptor routes each incoming call by its exact method path, decodes the
// request messages with the project's codec, calls the implementation and
// encodes its reply. It adds no logic of its own: metadata reaches the
// implementation untouched and the implementation's statuses reach the
// client unchanged. The statuses it produces itself are in grpc_status.h.
//
// Each call runs as one coroutine on the executor given at dispatch (the
// call's loop, service_router.h); the call itself only moves bytes
// (server_call.h).
//
// Threads: an adaptor never changes after its setters have run; copies share
// the implementation, and every call holds its own reference to it for as
// long as it runs.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <asio.hpp>
#include "base/task_strand.h"
#include <grpcpp/generic/async_generic_service.h>

#include "base/oneshot.h"
#include "wire/grpc_byte_buffer.h"
#include "wire/grpc_status.h"
#include "wire/inbound_stream.h"
#include "wire/message_limits.h"
#include "wire/proto_message.h"
#include "wire/server_call.h"
#include "wire/server_reply_sink.h"
#include "wire/service_interfaces.h"

namespace tavrel::wire {

// The path part of a request target: everything before the first "?"; an
// empty path reads as "/".
std::string_view request_path(std::string_view target);

// Reports an exception that escaped a call's coroutine (none should: the
// calls catch nothing but are written not to throw). The call itself is
// finished as cancelled by its ServerCall.
void report_call_exception(std::exception_ptr error);

namespace adaptor_internal {

// The source of a server-side inbound stream: reads from the call on demand.
class ServerCallSource final : public MessageSource {
 public:
  ServerCallSource(std::shared_ptr<ServerCall> call, std::size_t limit)
      : call_(std::move(call)), limit_(limit) {}
  asio::awaitable<RawInboundItem> next() override { return call_->read(limit_); }

 private:
  std::shared_ptr<ServerCall> call_;
  std::size_t limit_;
};

template <class Service, class Request, class Response>
using UnaryOperation = asio::awaitable<GrpcResult<GrpcResponse<Response>>> (Service::*)(
    GrpcRequest<Request>);

// Handshake and Shutdown: once the call is admitted, every message of the
// body is decoded (the first is the request, the rest are discarded) before
// the implementation is called.
// The implementation's admit_call, before anything of the body is read:
// false when it refused the call (and the call is finished).
template <class Service>
bool admitted(ServerCall& call, const Service& service) {
  auto admission = service.admit_call(call.client_metadata());
  if (admission) return true;
  call.finish(admission.error());
  return false;
}

template <class Service, class Request, class Response>
asio::awaitable<void> run_unary(std::shared_ptr<ServerCall> call, std::shared_ptr<Service> service,
                                MessageLimits limits,
                                UnaryOperation<Service, Request, Response> operation) {
  if (!admitted(*call, *service)) co_return;
  InboundStream<Request> body(std::make_shared<ServerCallSource>(call, limits.decoding_limit()));
  std::optional<Request> request;
  for (;;) {
    auto item = co_await body.next();
    if (!item) {
      call->finish(item.error());
      co_return;
    }
    if (!*item) break;
    if (!request) request = std::move(**item);
  }
  if (!request) {
    call->finish(missing_request_message_status());
    co_return;
  }
  // Built as a named value first: g++ 12 destroys a temporary handed
  // straight to a coroutine parameter inside co_await twice.
  GrpcRequest<Request> argument{call->client_metadata(), std::move(*request)};
  auto result = co_await (service.get()->*operation)(std::move(argument));
  if (!result) {
    call->finish(result.error());
    co_return;
  }
  auto reply = message_buffer_within(result->message, limits);
  if (!reply) {
    call->finish(reply.error());
    co_return;
  }
  call->write_and_finish(result->metadata, std::move(*reply));
}

// Join: the implementation admits or refuses the stream; an admitted stream
// gets its headers at once, then its replies: written by the
// implementation's own coroutines through the call's writer, or drained
// here from its JoinStream until it ends, fails or the client goes away.
// Either way a call that ends early (the client cancelled, the connection
// dropped) is finished at once as cancelled, after the write in flight.
template <class Service>
asio::awaitable<void> run_join(std::shared_ptr<ServerCall> call, std::shared_ptr<Service> service,
                               MessageLimits limits) {
  using JoinRequest = typename Service::Messages::JoinRequest;
  using JoinResponse = typename Service::Messages::JoinResponse;
  if (!admitted(*call, *service)) co_return;
  InboundStream<JoinRequest> inbound(std::make_shared<ServerCallSource>(call, limits.decoding_limit()));
  GrpcRequest<InboundStream<JoinRequest>> argument{call->client_metadata(), std::move(inbound)};
  auto result = co_await service->Join(std::move(argument));
  if (!result) {
    call->finish(result.error());
    co_return;
  }
  auto replies = std::move(result->message);
  if (!co_await call->send_initial_metadata(result->metadata)) {
    call->finish(call_cancelled_status());
    co_return;
  }
  // Every awaited call below is built as a named value first, from named
  // arguments: g++ 12 destroys a temporary handed straight to a coroutine
  // parameter twice.
  auto executor = co_await asio::this_coro::executor;
  auto sink = std::make_shared<ServerReplySink<JoinResponse>>(call, limits, std::move(executor));
  if (auto* start = std::get_if<1>(&replies)) {
    (*start)(JoinReplyWriter<JoinResponse>(sink));
    // Nothing here per reply: this wait wakes once, when the call ends.
    co_await call->ended().wait();
    GrpcStatus cancelled = call_cancelled_status();
    auto finishing = sink->finish_after_writes(std::move(cancelled));
    co_await std::move(finishing);
    co_return;
  }
  auto& stream = std::get<0>(replies);
  for (;;) {
    auto next = co_await stream.recv_until(call->ended());
    if (next.index() == 1) {
      // The call is over; its write in flight fails at once, and is let
      // end before the finish.
      GrpcStatus cancelled = call_cancelled_status();
      auto finishing = sink->finish_after_writes(std::move(cancelled));
      co_await std::move(finishing);
      co_return;
    }
    auto item = std::get<0>(std::move(next));
    if (!item) {
      GrpcStatus ok;
      auto finishing = sink->finish_after_writes(std::move(ok));
      co_await std::move(finishing);
      co_return;
    }
    if (!*item) {
      auto finishing = sink->finish_after_writes(item->error());
      co_await std::move(finishing);
      co_return;
    }
    auto writing = sink->write(std::move(**item));
    bool taken = co_await std::move(writing);
    if (!taken || sink->is_over()) co_return;
  }
}

template <class Task>
void spawn_call(const asio::any_io_executor& executor, Task task) {
  asio::co_spawn(base::task_strand(executor), std::move(task), [](std::exception_ptr error) {
    if (error) report_call_exception(error);
  });
}

}  // namespace adaptor_internal

template <class M>
class ServiceServer {
 public:
  using Service = ServiceInterface<M>;

  explicit ServiceServer(std::shared_ptr<Service> implementation)
      : implementation_(std::move(implementation)) {}

  // The largest request message accepted (default 4 MiB).
  ServiceServer& set_max_decoding_message_size(std::size_t bytes) {
    limits_.max_decoding = bytes;
    return *this;
  }
  // The largest reply message sent (default: no limit).
  ServiceServer& set_max_encoding_message_size(std::size_t bytes) {
    limits_.max_encoding = bytes;
    return *this;
  }

  const MessageLimits& limits() const { return limits_; }
  const std::shared_ptr<Service>& implementation() const { return implementation_; }

  // The service's full name, e.g. "tavrel.env.v1.EnvService".
  static constexpr std::string_view service_name() { return M::kServiceName; }

  // Starts one incoming call, dispatched by exact byte equality of its
  // path (query removed) with the three method paths, on `executor`; false
  // for any other path (the router answers it trailers-only with status 12
  // and reads nothing).
  bool start_call(std::shared_ptr<ServerCall> call, const asio::any_io_executor& executor) const {
    using adaptor_internal::run_join;
    using adaptor_internal::run_unary;
    using adaptor_internal::spawn_call;
    const std::string path(request_path(call->method()));
    if (path == M::kHandshakePath) {
      spawn_call(executor, run_unary<Service, typename M::HandshakeRequest, typename M::HandshakeResponse>(
                               std::move(call), implementation_, limits_, &Service::Handshake));
      return true;
    }
    if (path == M::kJoinPath) {
      spawn_call(executor, run_join<Service>(std::move(call), implementation_, limits_));
      return true;
    }
    if (path == M::kShutdownPath) {
      spawn_call(executor, run_unary<Service, typename M::ShutdownRequest, typename M::ShutdownResponse>(
                               std::move(call), implementation_, limits_, &Service::Shutdown));
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<Service> implementation_;
  MessageLimits limits_;
};

using EnvServiceServer = ServiceServer<EnvServiceMessages>;
using ModelServiceServer = ServiceServer<ModelServiceMessages>;

}  // namespace tavrel::wire
