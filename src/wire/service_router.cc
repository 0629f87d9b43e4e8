// The router's call loops, its stand-in poller and the prefix routing.
#include "wire/service_router.h"

#include <latch>
#include <string_view>

#include "base/caller_loop.h"
#include "base/io_context_of.h"
#include "base/thread_name.h"

namespace tavrel::wire {

// One thread running the handlers of the calls bound to it: the primary
// loop sleeps polling the router's queue, a secondary one on its loop's own
// condition variable.
class ServiceRouter::CallLoop {
 public:
  CallLoop(asio::io_context& context, std::size_t index, CompletionQueueWaiter* polling)
      : loop_(new base::CallerLoop(context)), executor_(base::CallerLoopExecutor::adopt(loop_)), polling_(polling) {
    if (polling_ != nullptr) loop_->set_waiter(polling_);
    thread_ = std::thread([this, index] { run(index); });
    // Until its thread drives the loop, what is spawned on it goes to the
    // io_context's threads, and a call handed over now would run there.
    driving_.wait();
  }
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;
  ~CallLoop() {
    loop_->stop();
    thread_.join();
  }

  asio::any_io_executor executor() const { return asio::any_io_executor(executor_); }
  void set_blocking_inline(bool on) { loop_->set_blocking_inline(on); }

  std::size_t calls = 0;  // bound to this loop; guarded by the router's mutex

 private:
  void run(std::size_t index) {
    base::set_current_thread_name("tavrel-call-" + std::to_string(index));
    loop_->begin();
    driving_.count_down();
    (void)loop_->drive(never_);
    // Handlers still queued, and those of completions from now on, go to
    // the runtime's executor threads.
    loop_->release();
    if (polling_ != nullptr) {
      // The server has shut down: the queue's last completions drain here.
      polling_->shutdown();
      polling_->drain_after_shutdown();
    }
  }

  base::CallerLoop* loop_;
  base::CallerLoopExecutor executor_;
  CompletionQueueWaiter* polling_;
  base::CallerLoop::Completion never_;
  std::latch driving_{1};
  std::thread thread_;
};

class ServiceRouter::ArrivalTag final : public CqTag {
 public:
  explicit ArrivalTag(ServiceRouter* router) : router_(router) {}
  void complete(bool ok) override { router_->accept(ok); }

 private:
  ServiceRouter* router_;
};

ServiceRouter::ServiceRouter(asio::any_io_executor executor)
    : context_(&base::io_context_of(executor)),
      arrival_tag_(std::make_unique<ArrivalTag>(this)) {}

ServiceRouter::~ServiceRouter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  settled_.notify_all();
  if (stand_in_thread_.joinable()) stand_in_thread_.join();
  std::vector<std::unique_ptr<CallLoop>> loops;
  {
    std::lock_guard lock(mutex_);
    loops = std::move(loops_);
  }
  // Secondary loops first: the primary thread drains the queue last.
  while (loops.size() > 1) loops.pop_back();
  loops.clear();
  if (polling_ && !started_) {
    // Built but never started: nothing polls the queue but this.
    polling_->shutdown();
    polling_->drain_after_shutdown();
  }
  requested_.reset();
}

void ServiceRouter::add_route(std::string prefix, Handler handler) {
  routes_.push_back(Route{std::move(prefix), std::move(handler)});
}

void ServiceRouter::register_on(grpc::ServerBuilder& builder) {
  builder.RegisterAsyncGenericService(&service_);
  arrivals_ = builder.AddCompletionQueue();
  polling_ = std::make_unique<CompletionQueueWaiter>(*arrivals_);
}

void ServiceRouter::start() {
  std::lock_guard lock(mutex_);
  if (started_ || !arrivals_) return;
  started_ = true;
  loops_.push_back(std::make_unique<CallLoop>(*context_, 0, polling_.get()));
  request_next();
  stand_in_thread_ = std::thread([this] { stand_in(); });
}

void ServiceRouter::stand_in() {
  base::set_current_thread_name("tavrel-call-poll");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    bool busy = false;
    for (const auto& loop : loops_) busy = busy || loop->calls != 0;
    if (!busy) {
      // With no call open the primary thread only polls; a call's arrival
      // wakes this thread.
      settled_.wait(lock);
      continue;
    }
    lock.unlock();
    const auto now = CompletionQueueWaiter::Clock::now();
    const auto away = polling_->owner_away_since();
    if (away && now - *away >= kStandInAfter) {
      polling_->poll_while_away(now + std::chrono::milliseconds(50));
      lock.lock();
      continue;
    }
    lock.lock();
    settled_.wait_for(lock, kStandInAfter);
  }
}

void ServiceRouter::settle_after_shutdown() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] {
    if (requested_) return false;
    for (const auto& loop : loops_) {
      if (loop->calls != 0) return false;
    }
    return true;
  });
}

std::size_t ServiceRouter::pick_loop() {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (loops_[i]->calls == 0) return i;
  }
  if (loops_.size() < kMaxCallLoops) {
    loops_.push_back(std::make_unique<CallLoop>(*context_, loops_.size(), nullptr));
    return loops_.size() - 1;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    if (loops_[i]->calls < loops_[best]->calls) best = i;
  }
  return best;
}

void ServiceRouter::request_next() {
  requested_ = ServerCall::request(service_, *arrivals_, *arrivals_, *arrival_tag_);
}

void ServiceRouter::call_over(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    // Past the router's end (a call that outlived its server's shutdown)
    // there is nothing left to count.
    if (index >= loops_.size()) return;
    CallLoop& loop = *loops_[index];
    --loop.calls;
    loop.set_blocking_inline(loop.calls == 1);
  }
  settled_.notify_all();
}

void ServiceRouter::accept(bool ok) {
  std::shared_ptr<ServerCall> call;
  std::size_t index = 0;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    // With the call taken, no request is open until the next is asked for;
    // once the server is shutting down, none is.
    call = std::move(requested_);
    if (ok) {
      index = pick_loop();
      CallLoop& loop = *loops_[index];
      ++loop.calls;
      loop.set_blocking_inline(loop.calls == 1);
      executor = loop.executor();
      request_next();
    }
  }
  settled_.notify_all();
  if (!ok) {
    call->arrived(false);
    return;
  }
  call->arrived(true, [this, index] { call_over(index); });
  std::string_view path = call->method();
  for (const auto& route : routes_) {
    if (!path.starts_with(route.prefix)) continue;
    if (route.handler(call, executor)) return;
    break;
  }
  call->finish(unimplemented_method_status());
}

}  // namespace tavrel::wire
