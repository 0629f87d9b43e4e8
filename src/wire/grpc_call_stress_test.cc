// Client and server calls under churn: thousands of calls opened, used,
// half-closed, cancelled and abandoned at random moments from both sides,
// over servers and channels that are made and dropped round after round, as
// a test binary or a long Python session does.
//
// A call's completions, its cancellation and its destruction race each other
// here on purpose. What must hold: every call ends, the ones whose outcome is
// decided get exactly that outcome, and the process survives each round's
// teardown (a server shut down and destroyed while calls wind down, the last
// channel reference dropped by a call's final callback).
//
// All random choices come from one seed, printed at the start; set
// TAVREL_STRESS_SEED to repeat a run's choices (gRPC's thread timing still
// varies from run to run).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "base/caller_task.h"
#include "base/cancel_signal.h"
#include "base/runtime.h"
#include "base/task_strand.h"
#include "base/timed.h"
#include "wire/client_call.h"
#include "wire/client_queue.h"
#include "wire/grpc_byte_buffer.h"
#include "wire/grpc_client_call.h"
#include "wire/grpc_server_options.h"
#include "wire/server_call.h"
#include "wire/service_router.h"

namespace tavrel::wire {
namespace grpc_call_stress_test {

using namespace std::chrono_literals;

constexpr std::size_t kReadLimit = 1 << 16;

// What the server side of a call does; the client names it in the path.
enum class ServerPlay : int {
  kEcho,              // answers every message with itself, OK at the client's half-close
  kFinishAtOnce,      // ends with ABORTED before reading anything
  kReplyOnce,         // answers the first message and OK together (OK alone at an empty stream)
  kAbandon,           // maybe reads one message, then drops its ServerCall unfinished
  kHoldUntilEnded,    // sends headers, then waits for the client or the shutdown to end the call
  kCount,
};

// What the client side does.
enum class ClientPlay : int {
  kComplete,        // writes 1..4 messages, half-closes, reads to the end
  kHalfCloseFirst,  // half-closes at once, reads to the end
  kCancelMidway,    // writes a little, cancels, waits for the status
  kAbandonMidway,   // writes a little, abandons a read in flight, drops the call
  kAwaitHeaders,    // writes one message, half-closes, waits for the headers as bidi_call does
                    // (without them takes the status with finish, with them reads to the end)
  kLinger,          // writes one message, reads until the call ends (never half-closes)
  kCount,
};

struct CallPlan {
  ClientPlay client;
  ServerPlay server;
  std::uint64_t seed;

  std::string path() const {
    return "/tavrel.stress/" + std::to_string(static_cast<int>(server)) + "/" + std::to_string(seed);
  }

  // False for the pairs that end only when the round's teardown cuts them.
  bool settles() const {
    bool reads_to_end = client == ClientPlay::kComplete || client == ClientPlay::kHalfCloseFirst ||
                        client == ClientPlay::kLinger || client == ClientPlay::kAwaitHeaders;
    if (server == ServerPlay::kHoldUntilEnded && reads_to_end) return false;
    if (server == ServerPlay::kEcho && client == ClientPlay::kLinger) return false;
    return true;
  }
};

std::optional<std::pair<ServerPlay, std::uint64_t>> plan_of_path(std::string_view path) {
  constexpr std::string_view prefix = "/tavrel.stress/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  int play = std::stoi(std::string(path.substr(0, slash)));
  if (play < 0 || play >= static_cast<int>(ServerPlay::kCount)) return std::nullopt;
  return std::pair{static_cast<ServerPlay>(play), std::stoull(std::string(path.substr(slash + 1)))};
}

const char* client_name(ClientPlay play) {
  static constexpr const char* names[] = {"complete", "half-close-first", "cancel-midway",
                                          "abandon-midway", "await-headers", "linger"};
  return names[static_cast<int>(play)];
}

const char* server_name(ServerPlay play) {
  static constexpr const char* names[] = {"echo", "finish-at-once", "reply-once", "abandon", "hold-until-ended"};
  return names[static_cast<int>(play)];
}

// Random pauses of one side of one call: none, a trip through the executor
// queue, or a short sleep.
class Pauses {
 public:
  explicit Pauses(std::uint64_t seed) : random_(seed) {}
  asio::awaitable<void> operator()() {
    switch (random_() % 3) {
      case 0:
        break;
      case 1:
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        break;
      default: {
        auto pause = std::chrono::microseconds(random_() % 300);
        co_await base::sleep_for(pause);
      }
    }
  }
  std::uint64_t next() { return random_(); }

 private:
  std::mt19937_64 random_;
};

grpc::ByteBuffer buffer_of(std::string_view text) {
  std::vector<std::byte> bytes(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
  return byte_buffer_of(std::move(bytes));
}

// Live coroutines of both sides and the outcomes that went wrong, shared by
// the round and every call it started.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  int settling = 0;  // client coroutines of pairs that end by themselves
  int clients = 0;   // every client coroutine
  int servers = 0;   // every server coroutine
  base::CancelSignal abandon;  // the calls still open give up at once (their owner goes away)
  std::vector<std::string> faults;
  std::map<std::uint64_t, std::string> open_plans;  // by seed: named in a failure

  void add(int& counter) {
    std::lock_guard lock(mutex);
    ++counter;
  }
  void done(int& counter) {
    std::lock_guard lock(mutex);
    --counter;
    changed.notify_all();
  }
  void opened(std::uint64_t key, std::string name) {
    std::lock_guard lock(mutex);
    open_plans[key] = std::move(name);
  }
  void closed(std::uint64_t key) {
    std::lock_guard lock(mutex);
    open_plans.erase(key);
  }
  void fault(std::string text) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  }
  bool wait_until_zero(int& counter, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return counter == 0; });
  }
  std::string still_open() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& [seed, name] : open_plans) text += "\n  " + name;
    return text;
  }
};

asio::awaitable<void> play_server(std::shared_ptr<ServerCall> call, ServerPlay play, std::uint64_t seed) {
  Pauses pause(seed);
  switch (play) {
    case ServerPlay::kEcho:
      for (;;) {
        auto item = co_await call->read(kReadLimit);
        if (!item) {
          call->finish(item.error());
          co_return;
        }
        if (!*item) {
          call->finish(GrpcStatus{});
          co_return;
        }
        co_await pause();
        auto echo = buffer_of((*item)->chars());
        if (!co_await call->write(std::move(echo))) {
          call->finish(call_cancelled_status());
          co_return;
        }
      }
    case ServerPlay::kFinishAtOnce:
      co_await pause();
      call->finish(GrpcStatus{GrpcCode::Aborted, "finished at once", {}});
      co_return;
    case ServerPlay::kReplyOnce: {
      auto item = co_await call->read(kReadLimit);
      co_await pause();
      if (!item) {
        call->finish(item.error());
      } else if (!*item) {
        call->finish(GrpcStatus{});
      } else {
        auto reply = buffer_of((*item)->chars());
        call->write_and_finish({}, std::move(reply));
      }
      co_return;
    }
    case ServerPlay::kAbandon:
      if (pause.next() % 2 == 0) co_await call->read(kReadLimit);
      co_await pause();
      co_return;  // the last reference to the ServerCall goes with this frame
    case ServerPlay::kHoldUntilEnded:
      if (co_await call->send_initial_metadata({})) co_await call->ended().wait();
      call->finish(call_cancelled_status());
      co_return;
    case ServerPlay::kCount:
      break;
  }
  call->finish(call_cancelled_status());
}

// Routes every call to the play its path names, on the call's own loop.
ServiceRouter::Handler stress_handler(std::shared_ptr<Tally> tally) {
  return [tally = std::move(tally)](std::shared_ptr<ServerCall> call, const asio::any_io_executor& executor) {
    auto plan = plan_of_path(call->method());
    if (!plan) return false;
    tally->add(tally->servers);
    const std::uint64_t key = plan->second * 2 + 1;
    tally->opened(key, std::string("server ") + server_name(plan->first));
    asio::co_spawn(base::task_strand(executor), play_server(std::move(call), plan->first, plan->second),
                   [tally, key](std::exception_ptr error) {
                     if (error) tally->fault("a server coroutine threw");
                     tally->closed(key);
                     tally->done(tally->servers);
                   });
    return true;
  };
}

struct Outcome {
  std::vector<std::string> received;
  std::optional<GrpcStatus> status;  // none when the client gave the call up unseen
};

asio::awaitable<void> read_to_end(ClientCall& call, Outcome& outcome) {
  for (;;) {
    auto item = co_await call.read(kReadLimit);
    if (!item) {
      outcome.status = std::move(item.error());
      co_return;
    }
    if (!*item) {
      outcome.status = GrpcStatus{};
      co_return;
    }
    outcome.received.emplace_back((*item)->chars());
  }
}

asio::awaitable<Outcome> drive_client(ClientCall& call, const CallPlan& plan, std::vector<std::string>& sent) {
  using namespace asio::experimental::awaitable_operators;
  Pauses pause(plan.seed ^ 0x9e3779b97f4a7c15ull);
  Outcome outcome;
  auto write_some = [&](std::uint64_t count) -> asio::awaitable<bool> {
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string text(pause.next() % 48, 'a');
      for (auto& c : text) c = static_cast<char>('a' + pause.next() % 26);
      auto message = buffer_of(text);
      if (!co_await call.write(std::move(message))) co_return false;
      sent.push_back(std::move(text));
      co_await pause();
    }
    co_return true;
  };
  co_await pause();
  switch (plan.client) {
    case ClientPlay::kComplete:
      co_await write_some(1 + pause.next() % 4);
      co_await call.writes_done();
      co_await read_to_end(call, outcome);
      break;
    case ClientPlay::kHalfCloseFirst:
      co_await call.writes_done();
      co_await read_to_end(call, outcome);
      break;
    case ClientPlay::kCancelMidway:
      co_await write_some(pause.next() % 3);
      co_await pause();
      call.cancel();
      outcome.status = co_await call.finish();
      break;
    case ClientPlay::kAbandonMidway: {
      co_await write_some(pause.next() % 3);
      if (pause.next() % 2 == 0) {
        // A read left in flight: its callback comes after the call is dropped.
        auto pause_length = std::chrono::microseconds(pause.next() % 200);
        co_await (call.read(kReadLimit) || base::sleep_for(pause_length));
      }
      break;
    }
    case ClientPlay::kAwaitHeaders:
      co_await write_some(1);
      co_await call.writes_done();
      if (co_await call.initial_metadata()) {
        co_await read_to_end(call, outcome);
      } else {
        outcome.status = co_await call.finish();
      }
      break;
    case ClientPlay::kLinger:
      co_await write_some(1);
      co_await read_to_end(call, outcome);
      break;
    case ClientPlay::kCount:
      break;
  }
  co_await pause();
  co_return outcome;
}

// What a settled pair must have ended with; empty when it is right.
std::string check_outcome(const CallPlan& plan, const std::vector<std::string>& sent, const Outcome& outcome) {
  if (plan.client == ClientPlay::kAbandonMidway) return {};
  if (!outcome.status) return "no status";
  const GrpcStatus& status = *outcome.status;
  auto expect = [&](GrpcCode code, std::vector<std::string> replies) -> std::string {
    if (status.code != code) {
      return "status " + std::to_string(static_cast<int>(status.code)) + " \"" + status.message + "\", expected " +
             std::to_string(static_cast<int>(code));
    }
    if (outcome.received != replies) {
      return std::to_string(outcome.received.size()) + " replies, expected " + std::to_string(replies.size());
    }
    return {};
  };
  auto first = [&] { return sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{sent.front()}; };
  if (plan.client == ClientPlay::kCancelMidway) {
    // Whichever side ended the call first decides; a cancelled call never
    // reports an OK the server did not send.
    if (status.ok() && plan.server != ServerPlay::kReplyOnce) return "a cancelled call ended OK";
    return {};
  }
  switch (plan.server) {
    case ServerPlay::kEcho:
      return expect(GrpcCode::Ok, sent);
    case ServerPlay::kFinishAtOnce:
      return expect(GrpcCode::Aborted, {});
    case ServerPlay::kReplyOnce:
      return expect(GrpcCode::Ok, first());
    case ServerPlay::kAbandon:
      return expect(GrpcCode::Cancelled, {});
    case ServerPlay::kHoldUntilEnded:
    case ServerPlay::kCount:
      break;
  }
  return {};
}

asio::awaitable<void> play_call(std::shared_ptr<grpc::Channel> channel, CallPlan plan, std::shared_ptr<Tally> tally) {
  using namespace asio::experimental::awaitable_operators;
  // The call keeps its own reference to the channel: once the round drops
  // its copies, a call's final callback may release the channel's last one.
  auto handle = std::make_unique<ClientCallHandle>(ClientCall::start(channel, plan.path(), {}));
  channel.reset();
  tally->opened(plan.seed * 2, std::string("client ") + client_name(plan.client) + " against " +
                                   server_name(plan.server));
  std::vector<std::string> sent;
  // A call still open when the round abandons it is dropped in the middle
  // of whatever it awaited, as when the owner of an environment client goes.
  auto abandon = tally->abandon;
  auto raced = co_await (drive_client(**handle, plan, sent) || abandon.wait());
  handle.reset();  // cancels a call still open
  tally->closed(plan.seed * 2);
  if (plan.settles() && raced.index() == 0) {
    auto fault = check_outcome(plan, sent, std::get<0>(raced));
    if (!fault.empty()) {
      tally->fault(std::string(client_name(plan.client)) + " against " + server_name(plan.server) + ": " + fault);
    }
  }
}

std::uint64_t stress_seed() {
  if (const char* text = std::getenv("TAVREL_STRESS_SEED"); text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 10);
  }
  return std::random_device{}();
}

// Where the client coroutines run: spawned on the runtime's executor, or on
// the loops of a few plain threads that each run their share of a round's
// calls themselves with a turn at the client queue (so one of them polls
// it while the others sleep on their loops), as Python clients do.
enum class ClientThreads { kExecutor, kCallers };

struct PlannedCall {
  CallPlan plan;
  std::shared_ptr<grpc::Channel> channel;
};

// One caller thread's share: spawns its calls on its own loop, then runs
// them until every one that settles has, in slices with a turn each; the
// rest go on on the runtime and the queue's poller after it.
void run_on_caller(base::Runtime& runtime, std::vector<PlannedCall> calls, std::shared_ptr<Tally> tally) {
  auto share = [](std::vector<PlannedCall> calls, std::shared_ptr<Tally> tally) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(0);
    base::CancelSignal settled;
    for (auto& call : calls) {
      if (call.plan.settles()) left->fetch_add(1);
    }
    if (left->load() == 0) settled.trigger();
    for (auto& call : calls) {
      const bool settles = call.plan.settles();
      asio::co_spawn(base::task_strand(executor), play_call(std::move(call.channel), call.plan, tally),
                     [tally, settles, left, settled](std::exception_ptr error) {
                       if (error) tally->fault("a client coroutine threw");
                       if (settles) {
                         tally->done(tally->settling);
                         if (left->fetch_sub(1) == 1) settled.trigger();
                       }
                       tally->done(tally->clients);
                     });
    }
    co_await settled.wait();
  };
  base::CallerTask<void> task(runtime, share(std::move(calls), tally));
  for (;;) {
    auto turn = ClientQueue::instance().take_turn();
    auto ran = task.run_until(std::chrono::steady_clock::now() + 50ms, turn.waiter());
    if (!ran) {
      tally->fault("a caller's share did not run: " + ran.error().message());
      return;
    }
    if (*ran) return;
  }
}

void stress_rounds(ClientThreads threads) {
  const std::uint64_t seed = stress_seed();
  std::cout << "grpc call stress seed: " << seed << " (TAVREL_STRESS_SEED=" << seed << " repeats it)" << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);

  auto runtime = base::Runtime::create({.name_prefix = "stress", .worker_threads = 3, .blocking_threads = 1});
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  auto executor = (*runtime)->executor();

  constexpr int kRounds = 40;
  constexpr int kCallsPerRound = 72;
  constexpr std::size_t kCallerThreads = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
    auto tally = std::make_shared<Tally>();
    ServiceRouter router(executor);
    router.add_route("/", stress_handler(tally));
    auto started = start_grpc_server(
        {.address = "127.0.0.1:0", .options = {}, .services = {}, .configure = {}, .router = &router});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    GrpcServerPtr server = std::move(started->server);
    const std::string target = "127.0.0.1:" + std::to_string(started->port);

    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (int i = 0; i < 2; ++i) {
      channels.push_back(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                                   client_channel_arguments()));
    }
    std::vector<std::vector<PlannedCall>> shares(kCallerThreads);
    for (int i = 0; i < kCallsPerRound; ++i) {
      CallPlan plan{static_cast<ClientPlay>(random() % static_cast<int>(ClientPlay::kCount)),
                    static_cast<ServerPlay>(random() % static_cast<int>(ServerPlay::kCount)), random()};
      bool settles = plan.settles();
      tally->add(tally->clients);
      if (settles) tally->add(tally->settling);
      auto& channel = channels[random() % channels.size()];
      if (threads == ClientThreads::kCallers) {
        shares[static_cast<std::size_t>(i) % kCallerThreads].push_back(PlannedCall{plan, channel});
        continue;
      }
      asio::co_spawn(base::task_strand(executor), play_call(channel, plan, tally),
                     [tally, settles](std::exception_ptr error) {
                       if (error) tally->fault("a client coroutine threw");
                       if (settles) tally->done(tally->settling);
                       tally->done(tally->clients);
                     });
    }
    std::vector<std::thread> callers;
    if (threads == ClientThreads::kCallers) {
      for (auto& share : shares) {
        callers.emplace_back([&runtime, share = std::move(share), tally]() mutable {
          run_on_caller(**runtime, std::move(share), tally);
        });
      }
    }
    EXPECT_TRUE(tally->wait_until_zero(tally->settling, 20s)) << "calls that end by themselves did not:" << tally->still_open();
    for (auto& caller : callers) caller.join();

    // Teardown at a random moment and in a random order: the calls still
    // open are abandoned by their clients or cut by the server's shutdown,
    // and whichever of a call's tags, its handle and the round's references
    // goes last releases the channel.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    const bool channels_first = random() % 2 == 0;
    const bool abandon_first = random() % 4 != 0;
    if (channels_first) channels.clear();
    if (abandon_first) tally->abandon.trigger();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(random() % 20));
    if (!channels_first) channels.clear();
    if (random() % 2 == 0) server.reset();  // destroyed while client calls wind down
    tally->abandon.trigger();
    EXPECT_TRUE(tally->wait_until_zero(tally->clients, 20s)) << "client calls left running after the shutdown:" << tally->still_open();
    EXPECT_TRUE(tally->wait_until_zero(tally->servers, 20s)) << "server calls left running after the shutdown:" << tally->still_open();
    EXPECT_TRUE(wait_for_client_calls(20s));
    server.reset();
    std::lock_guard lock(tally->mutex);
    for (const auto& fault : tally->faults) ADD_FAILURE() << fault;
    if (::testing::Test::HasFailure()) break;
  }
  (*runtime)->shutdown();
}

TEST(GrpcCallStressTest, CallsOpenedUsedAndAbandonedAtRandomAcrossServerAndChannelTeardowns) {
  stress_rounds(ClientThreads::kExecutor);
}

TEST(GrpcCallStressTest, CallsRunByCallerThreadsTakingTurnsAtTheClientQueue) {
  stress_rounds(ClientThreads::kCallers);
}

}  // namespace grpc_call_stress_test
}  // namespace tavrel::wire
