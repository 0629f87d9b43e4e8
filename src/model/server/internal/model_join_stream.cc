// The tasks of one model Join stream.
#include "model/server/internal/model_join_stream.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_channel.h"
#include "base/grpc_status_name.h"
#include "base/io_context_of.h"
#include "base/log.h"
#include "base/task_strand.h"
#include "model/model_log_targets.h"
#include "model/server/internal/env_order_table.h"
#include "model/server/internal/join_permits.h"
#include "model/server/internal/model_join_reply.h"
#include "wire/service_adaptor.h"

namespace tavrel::model {

namespace {

namespace pb = wire::model_pb;
using Clock = std::chrono::steady_clock;
using ReplyWriter = wire::JoinReplyWriter<pb::JoinResponse>;

// A peer-supplied text reaches the log cut to this many bytes.
constexpr std::size_t kLoggedTextLimit = 512;

struct QueuedRequest {
  pb::JoinRequest request;
  Clock::time_point arrival;
};
using RequestSender = base::BoundedSender<QueuedRequest>;
using RequestReceiver = base::BoundedReceiver<QueuedRequest>;

// What every task of one stream shares.
struct StreamShared {
  // Where request tasks run (request_executor).
  asio::any_io_executor executor;
  std::shared_ptr<JoinPermits> permits;
  std::size_t permit_count = 0;
  ModelJoinDispatch dispatch;
};

// One request's activity for the idle watcher: Started when made (once the
// request holds its permit), Ended when destroyed with the request task.
class RequestActivity {
 public:
  explicit RequestActivity(const std::optional<wire::SessionActivitySender>& sender) {
    if (!sender) return;
    sender_.emplace(*sender);
    sender_->send(wire::SessionActivity::Started);  // a closed watcher drops it
  }
  RequestActivity(RequestActivity&& other) noexcept : sender_(std::exchange(other.sender_, std::nullopt)) {}
  RequestActivity& operator=(RequestActivity&&) = delete;
  RequestActivity(const RequestActivity&) = delete;
  RequestActivity& operator=(const RequestActivity&) = delete;
  ~RequestActivity() {
    if (sender_) sender_->send(wire::SessionActivity::Ended);
  }

 private:
  std::optional<wire::SessionActivitySender> sender_;
};

std::string status_display(const wire::GrpcStatus& status) {
  std::string_view message = status.message;
  std::string shown;
  if (message.size() <= kLoggedTextLimit) {
    shown = std::string(message);
  } else {
    std::size_t cut = kLoggedTextLimit;
    // Back off to a UTF-8 boundary so the cut text stays valid.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    shown = fmt::format("{}... ({} bytes)", message.substr(0, cut), message.size());
  }
  return fmt::format("status: {}, message: {}", base::grpc_status_name(status.code_number()), shown);
}

std::optional<std::string> request_env_id(const std::optional<pb::AdapterContext>& context) {
  if (!context) return std::nullopt;
  return context_env_id(*context);
}

// Distinct non-empty env ids of the groups, in first-seen order.
std::vector<std::string> grouped_env_ids(const pb::GroupedPredictRequest& grouped) {
  std::vector<std::string> ids;
  for (const auto& group : grouped.groups) {
    auto id = request_env_id(group.context);
    if (!id) continue;
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  }
  return ids;
}

OrderTicket take_ticket(EnvOrderTable& table, const pb::JoinRequest& request) {
  return std::visit(
      [&table](const auto& kind) -> OrderTicket {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, pb::CloseParticipantRequest>) {
          return table.ticket_for_close();
        } else if constexpr (std::is_same_v<Kind, pb::GroupedPredictRequest>) {
          return table.ticket_for_envs(grouped_env_ids(kind));
        } else if constexpr (std::is_same_v<Kind, std::monostate>) {
          return table.ticket_for_env(std::nullopt);
        } else {
          return table.ticket_for_env(request_env_id(kind.context));
        }
      },
      request.kind);
}

bool is_close(const pb::JoinRequest& request) {
  return std::holds_alternative<pb::CloseParticipantRequest>(request.kind);
}

pb::JoinResponse internal_fault_reply(std::string request_id, std::string text, Clock::time_point start,
                                      std::uint32_t in_flight) {
  pb::ModelError error;
  error.code = static_cast<std::int32_t>(pb::ModelErrorCode::MODEL_ERROR_CODE_INTERNAL);
  error.message = std::move(text);
  error.is_recoverable = false;
  DispatchTimings timings;
  timings.in_flight = in_flight;
  return build_join_response(std::move(request_id), std::move(error), start, timings);
}

// The runtime's executor threads, never the call's own loop: a server runs
// a call's blocking jobs (the model's calls, a configure hook) inline on
// that loop's thread while the call is the loop's only one, and one such
// job would then hold up every other request of the stream, their reading
// included, for as long as it runs. From the executor threads the jobs go
// to the blocking pool, so the stream's requests run side by side; the
// reading and the reply writes stay on the call's loop.
asio::any_io_executor request_executor(const asio::any_io_executor& call) {
  return base::io_context_of(call).get_executor();
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(base::task_strand(executor), std::move(task), [](std::exception_ptr error) {
    if (error) wire::report_call_exception(error);
  });
}

asio::awaitable<void> join_request_task(QueuedRequest queued, OrderTicket ticket, JoinPermit permit,
                                        RequestActivity activity, ReplyWriter replies,
                                        std::shared_ptr<const StreamShared> shared) {
  // Held by the frame: whichever way the task ends, its permit returns and
  // its End is reported, and its completions are set (a dropped sender sets
  // a signal just as firing does).
  RequestActivity held_activity = std::move(activity);
  JoinPermit held_permit = std::move(permit);
  auto waiting = ticket.wait_predecessors();
  co_await std::move(waiting);

  const std::size_t free_now = shared->permits->available();
  const std::size_t busy = shared->permit_count > free_now ? shared->permit_count - free_now : 1;
  const auto in_flight = static_cast<std::uint32_t>(std::min<std::size_t>(busy, std::numeric_limits<std::uint32_t>::max()));

  std::string request_id = queued.request.request_id;
  const auto start = Clock::now();
  std::optional<pb::JoinResponse> reply;
  std::string fault;
  try {
    auto running = shared->dispatch(std::move(queued.request), queued.arrival, in_flight);
    reply.emplace(co_await std::move(running));
  } catch (const std::exception& error) {
    fault = error.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (!reply) reply.emplace(internal_fault_reply(std::move(request_id), std::move(fault), start, in_flight));
  ticket.fire();

  auto writing = replies.write(std::move(*reply));
  bool sent = co_await std::move(writing);
  if (!sent) TAVREL_WARN(kServerLogTarget, kModelReplyReceiverClosed);
}

asio::awaitable<void> join_inbound_task(wire::InboundStream<pb::JoinRequest> inbound, RequestSender queue) {
  for (;;) {
    auto reading = inbound.next();
    auto item = co_await std::move(reading);
    if (!item) {
      TAVREL_DEBUG(kServerLogTarget, fmt::format("{}{}", kModelJoinStreamClosedPrefix, status_display(item.error())));
      co_return;
    }
    if (!*item) co_return;
    const bool close = is_close(**item);
    QueuedRequest queued{std::move(**item), Clock::now()};
    auto queueing = queue.send(std::move(queued));
    auto queued_ok = co_await std::move(queueing);
    if (!queued_ok) co_return;
    // Nothing the client sends after a close is read.
    if (close) co_return;
  }
}

asio::awaitable<void> join_dispatch_task(RequestReceiver queue, ReplyWriter replies,
                                         std::optional<wire::SessionActivitySender> idle_activity,
                                         std::shared_ptr<const StreamShared> shared) {
  EnvOrderTable table;
  for (;;) {
    auto taking = queue.recv();
    auto next = co_await std::move(taking);
    if (!next) co_return;
    const bool close = is_close(next->request);
    // Ticket before permit: the order of an env id's requests is their
    // arrival order however long the wait for a permit lasts.
    OrderTicket ticket = take_ticket(table, next->request);
    auto acquiring = shared->permits->acquire();
    JoinPermit permit = co_await std::move(acquiring);
    RequestActivity activity(idle_activity);
    spawn_detached(shared->executor, join_request_task(std::move(*next), std::move(ticket), std::move(permit),
                                                       std::move(activity), replies, shared));
    if (close) co_return;
  }
}

}  // namespace

std::size_t join_permits_for(const std::optional<std::uint32_t>& join_concurrency) {
  if (!join_concurrency) return kDefaultJoinPermits;
  return *join_concurrency == 0 ? 1 : *join_concurrency;
}

wire::JoinWriterStart<pb::JoinResponse> start_model_join(const asio::any_io_executor& executor,
                                                         wire::InboundStream<pb::JoinRequest> inbound,
                                                         ModelJoinSettings settings) {
  return [executor, inbound = std::move(inbound), settings = std::move(settings)](ReplyWriter replies) mutable {
    run_model_join(executor, std::move(inbound), std::move(settings), std::move(replies));
  };
}

void run_model_join(const asio::any_io_executor& executor, wire::InboundStream<pb::JoinRequest> inbound,
                    ModelJoinSettings settings, wire::JoinReplyWriter<pb::JoinResponse> replies) {
  auto shared = std::make_shared<StreamShared>();
  shared->executor = request_executor(executor);
  shared->permit_count = settings.permits == 0 ? 1 : settings.permits;
  shared->permits = JoinPermits::make(shared->permit_count);
  shared->dispatch = std::move(settings.dispatch);

  auto [request_sender, request_receiver] = base::make_bounded_channel<QueuedRequest>(1);
  spawn_detached(executor, join_inbound_task(std::move(inbound), std::move(request_sender)));
  spawn_detached(executor, join_dispatch_task(std::move(request_receiver), std::move(replies),
                                              std::move(settings.idle_activity), std::move(shared)));
}

}  // namespace tavrel::model
