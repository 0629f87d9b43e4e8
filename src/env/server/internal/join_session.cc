// The Join session loop of the environment service.
#include "env/server/internal/join_session.h"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/grpc_status_name.h"
#include "base/log.h"
#include "base/span_executor.h"
#include "env/join_kind_labels.h"
#include "env/server/internal/join_request_handler.h"
#include "env/server/internal/run_with_deadline.h"

namespace tavrel::env {

namespace {

using wire::env_pb::JoinRequest;
using wire::env_pb::JoinResponse;

// Peer-supplied texts reach the log cut to this many bytes, so one huge
// message never becomes one huge log line.
constexpr std::size_t kLoggedTextLimit = 512;

std::string bounded(std::string_view text) {
  if (text.size() <= kLoggedTextLimit) return std::string(text);
  std::size_t cut = kLoggedTextLimit;
  // Back off to a UTF-8 boundary so the cut text stays valid.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

// One request's activity for the idle watcher: began when made, ended when
// destroyed, whichever way the request's handling stops.
class ActivityGuard {
 public:
  explicit ActivityGuard(const std::optional<wire::SessionActivitySender>& sender) {
    if (!sender) return;
    sender_.emplace(*sender);
    sender_->send(wire::SessionActivity::Started);  // a closed watcher drops it
  }
  ~ActivityGuard() { end(); }
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;

  void end() {
    if (!sender_) return;
    sender_->send(wire::SessionActivity::Ended);
    sender_.reset();
  }

 private:
  std::optional<wire::SessionActivitySender> sender_;
};

// The end of a session: complete what is still active, then free the slot.
asio::awaitable<void> finish_session(JoinSessionParts& parts) {
  auto tracker = parts.tracker;
  std::size_t completed = 0;
  {
    auto guard = co_await tracker->mutex.lock();
    completed = tracker->value.complete_all_episodes(kSessionEndedReason).size();
  }
  if (completed > 0) {
    TAVREL_INFO(kServerLogTarget, kAbruptSessionEpisodes,
                TAVREL_FIELD("episodes", static_cast<std::uint64_t>(completed)));
  }
  release_session_slot(std::move(parts.slot));
}

}  // namespace

std::string join_status_display(const wire::GrpcStatus& status) {
  return fmt::format("status: {}, message: {}", base::grpc_status_name(status.code_number()),
                     bounded(status.message));
}

asio::awaitable<void> join_session(JoinSessionParts parts) {
  for (;;) {
    auto item = co_await parts.inbound.next();
    if (!item) {
      TAVREL_DEBUG(kServerLogTarget, fmt::format("{}{}", kJoinStreamClosedPrefix, join_status_display(item.error())));
      break;
    }
    if (!*item) break;
    JoinRequest request = std::move(**item);
    const bool is_close = std::holds_alternative<wire::env_pb::CloseEnvsRequest>(request.kind);

    std::optional<JoinResponse> reply;
    {
      ActivityGuard activity(parts.idle_activity);
      auto span = TAVREL_SPAN(base::log::Level::Info, kServerLogTarget, "tavrel.grpc.server.handle_request",
                              TAVREL_FIELD("request_id", bounded(request.request_id)),
                              TAVREL_FIELD("request_kind", request_kind_label(request)));
      // The request is handled on this session's own executor with the span
      // entered around every step of it, so each event of the handling (and
      // of every coroutine it awaits) carries the request's id and kind,
      // whichever thread resumes it. No guard is held here across the await.
      auto env = parts.env;
      auto tracker = parts.tracker;
      auto handled = handle_join_request(parts.variant, std::move(request), std::move(env), std::move(tracker));
      if (span) {
        auto in_span = base::span_executor(co_await asio::this_coro::executor, span);
        reply.emplace(co_await asio::co_spawn(std::move(in_span), std::move(handled), asio::use_awaitable));
      } else {
        // No span to enter (its level is off): the request is handled right
        // here, without a task of its own.
        reply.emplace(co_await std::move(handled));
      }
      // Span closed, then activity ended: a request's activity lasts until
      // its reply exists, not until it is delivered.
      span = base::log::Span();
      activity.end();
    }

    if (is_close) {
      // Free the service before the close reply goes out (see header).
      co_await finish_session(parts);
      auto writing = parts.replies.write(std::move(*reply));
      bool sent = co_await std::move(writing);
      if (!sent) TAVREL_WARN(kServerLogTarget, kReplyReceiverClosed);
      co_return;
    }

    auto writing = parts.replies.write(std::move(*reply));
    bool sent = co_await std::move(writing);
    if (!sent) {
      TAVREL_WARN(kServerLogTarget, kReplyReceiverClosed);
      break;
    }
  }
  co_await finish_session(parts);
}

}  // namespace tavrel::env
