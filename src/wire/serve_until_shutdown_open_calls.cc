// Open-call counting through a per-call server interceptor.
#include "wire/serve_until_shutdown_open_calls.h"

#include <utility>

namespace tavrel::wire {
namespace {

// One per call; gRPC deletes it when the call is done.
class CountingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit CountingInterceptor(std::shared_ptr<OpenCallTracker> tracker)
      : tracker_(std::move(tracker)) {
    // Counted here and uncounted in the destructor, so an instance adds one to the open count for
    // its lifetime.
    tracker_->call_started();
  }
  ~CountingInterceptor() override { tracker_->call_ended(); }

  // Only the instance's lifetime matters here; Proceed is still required, since gRPC holds the
  // batch until it is called.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }

 private:
  std::shared_ptr<OpenCallTracker> tracker_;
};

class CountingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CountingFactory(std::shared_ptr<OpenCallTracker> tracker)
      : tracker_(std::move(tracker)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* /*info*/) override {
    return new CountingInterceptor(tracker_);
  }

 private:
  std::shared_ptr<OpenCallTracker> tracker_;
};

}  // namespace

std::shared_ptr<OpenCallTracker> OpenCallTracker::create() {
  // make_shared cannot reach the private constructor; shared ownership is what lets
  // interceptor_factory use shared_from_this.
  return std::shared_ptr<OpenCallTracker>(new OpenCallTracker());
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
OpenCallTracker::interceptor_factory() {
  return std::make_unique<CountingFactory>(shared_from_this());
}

std::uint64_t OpenCallTracker::open_calls() const { return open_.load(); }

void OpenCallTracker::set_drain_deadline(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ticks_.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline);
}

std::uint64_t OpenCallTracker::calls_cut() const {
  if (deadline_ticks_.load() == kNoDeadline) return 0;
  // With 2 calls still open and 3 that ended late, this gives 5.
  return open_.load() + ended_after_deadline_.load();
}

void OpenCallTracker::call_started() { open_.fetch_add(1); }

void OpenCallTracker::call_ended() {
  // Judged against the deadline stored at this moment: a later change of deadline does not
  // reclassify calls that already ended.
  const auto deadline = deadline_ticks_.load();
  if (deadline != kNoDeadline &&
      std::chrono::steady_clock::now().time_since_epoch().count() >= deadline) {
    ended_after_deadline_.fetch_add(1);
  }
  // Runs after the increment above, so a late call is never missing from both counters at once.
  open_.fetch_sub(1);
}

}  // namespace tavrel::wire
