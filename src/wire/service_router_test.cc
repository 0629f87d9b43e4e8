// ServiceRouter's call loops: a call is served on the thread that polls
// its completions, that thread runs the call's blocking jobs, a call that
// comes meanwhile is served beside it, and a long blocking job does not
// hold the other calls up.
#include "wire/service_router.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/task_strand.h"
#include "wire/grpc_byte_buffer.h"
#include "wire/grpc_client_call.h"
#include "wire/grpc_server_options.h"

namespace tavrel::wire {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::thread::id started;      // where the call's coroutine began
  std::thread::id after_read;   // where it resumed once its request was read
  std::thread::id job;          // where its blocking job ran
};

// Answers each call with its own request after a blocking job of
// `job_time`; records where the call ran in `seen`.
ServiceRouter::Handler echo_after_job(base::Runtime& runtime, std::chrono::milliseconds job_time,
                                      std::shared_ptr<std::promise<Seen>> seen,
                                      std::shared_ptr<std::promise<void>> job_began) {
  return [&runtime, job_time, seen, job_began](std::shared_ptr<ServerCall> call, const asio::any_io_executor& executor) {
    auto task = [](base::Runtime& rt, std::shared_ptr<ServerCall> call, std::chrono::milliseconds job_time,
                   std::shared_ptr<std::promise<Seen>> seen,
                   std::shared_ptr<std::promise<void>> job_began) -> asio::awaitable<void> {
      Seen here;
      here.started = std::this_thread::get_id();
      auto request = co_await call->read(1 << 20);
      here.after_read = std::this_thread::get_id();
      auto job = [&here, job_time, job_began] {
        here.job = std::this_thread::get_id();
        if (job_began) job_began->set_value();
        std::this_thread::sleep_for(job_time);
      };
      co_await rt.run_blocking(job);
      if (seen) seen->set_value(here);
      if (!request || !*request) {
        call->finish(call_cancelled_status());
        co_return;
      }
      const auto& bytes = **request;
      std::vector<std::byte> echo(bytes.data(), bytes.data() + bytes.size());
      call->write_and_finish({}, byte_buffer_of(std::move(echo)));
    };
    asio::co_spawn(base::task_strand(executor), task(runtime, std::move(call), job_time, seen, job_began), asio::detached);
    return true;
  };
}

grpc::Status unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::Slice payload(std::string("ping"));
  grpc::ByteBuffer request(&payload, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(status); });
  return done.get_future().get();
}

TEST(ServiceRouterTest, ACallRunsWhereItsCompletionsArriveAndALongJobHoldsNoOtherCallUp) {
  auto runtime = base::Runtime::create({.name_prefix = "router", .worker_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime.has_value());
  auto first_seen = std::make_shared<std::promise<Seen>>();
  auto slow_job_began = std::make_shared<std::promise<void>>();
  auto second_seen = std::make_shared<std::promise<Seen>>();
  ServiceRouter router((*runtime)->executor());
  router.add_route("/slow/", echo_after_job(**runtime, 1500ms, first_seen, slow_job_began));
  router.add_route("/quick/", echo_after_job(**runtime, 0ms, second_seen, nullptr));
  auto started = start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .services = {}, .configure = {}, .router = &router});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(started->port),
                                           grpc::InsecureChannelCredentials(), client_channel_arguments());

  auto slow = std::async(std::launch::async, [&] { return unary(channel, "/slow/call"); });
  auto first = first_seen->get_future();
  // The quick call comes while the slow one's job runs: it is served at
  // once beside it, although the thread that polls is in that job.
  ASSERT_EQ(slow_job_began->get_future().wait_for(30s), std::future_status::ready);
  const auto quick_began = std::chrono::steady_clock::now();
  EXPECT_TRUE(unary(channel, "/quick/call").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - quick_began, 1000ms);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the slow job ended before the quick call";
  EXPECT_TRUE(slow.get().ok());

  const Seen a = first.get();
  const Seen b = second_seen->get_future().get();
  // The first call of an idle server: one thread for the whole call.
  EXPECT_EQ(a.after_read, a.started);
  EXPECT_EQ(a.job, a.started);
  // The call beside it has a thread of its own, which runs its job too.
  EXPECT_NE(b.started, a.started);
  EXPECT_EQ(b.job, b.after_read);
  // An unknown path still gets 12 and nothing read.
  EXPECT_EQ(unary(channel, "/nobody/call").error_code(), grpc::StatusCode::UNIMPLEMENTED);

  started->listener->stop();
  started->server->Shutdown(std::chrono::system_clock::now() + 2s);
  started->server.reset();
}

}  // namespace
}  // namespace tavrel::wire
