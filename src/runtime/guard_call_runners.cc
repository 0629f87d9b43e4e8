// The guarded calls' runners.
#include "runtime/guard_call_runners.h"

#include <exception>
#include <utility>

#include <asio.hpp>

namespace tavrel::runtime {

std::shared_ptr<GuardCallRunners> GuardCallRunners::make() {
  return std::shared_ptr<GuardCallRunners>(new GuardCallRunners());
}

GuardCallRunners::~GuardCallRunners() { close(); }

std::optional<GuardCallRunners::Ticket> GuardCallRunners::start(const asio::any_io_executor& strand,
                                                                asio::awaitable<void>& job) {
  std::shared_ptr<Runner> runner;
  std::shared_ptr<base::AsyncWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    if (!strand_) {
      strand_ = strand;
    } else if (*strand_ != strand) {
      return std::nullopt;
    }
    if (!parked_.empty()) {
      runner = std::move(parked_.back().runner);
      waiter = std::move(parked_.back().waiter);
      parked_.pop_back();
    } else if (runners_ < kMaxGuardCallRunners) {
      ++runners_;
    } else {
      return std::nullopt;
    }
  }
  const bool fresh = !runner;
  if (fresh) {
    runner = std::make_shared<Runner>();
    runner->pool = weak_from_this();
    runner->strand = strand;
  }
  runner->job = std::move(job);
  runner->busy = true;
  Ticket ticket{runner, ++runner->jobs_started};
  if (fresh) {
    // The runner's first job starts here, as a spawned call would.
    asio::co_spawn(strand, serve(runner), asio::bind_cancellation_slot(runner->stop.slot(), [](std::exception_ptr) {}));
  } else {
    // The caller is a handler of the runner's strand: the runner resumes
    // right here and runs the job to its first wait before this returns.
    waiter->claim_here();
  }
  return ticket;
}

void GuardCallRunners::stop(const Ticket& ticket) {
  asio::post(ticket.runner->strand, [runner = ticket.runner, job = ticket.job] {
    if (!runner->busy || runner->jobs_started != job) return;
    runner->stopped = true;
    runner->stop.emit(asio::cancellation_type::terminal);
  });
}

void GuardCallRunners::close() {
  std::vector<Parked> parked;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    parked.swap(parked_);
  }
  // Woken with no job, each ends on its strand.
  for (auto& entry : parked) entry.waiter->claim();
}

asio::awaitable<void> GuardCallRunners::serve(std::shared_ptr<Runner> runner) {
  for (;;) {
    {
      auto job = std::move(runner->job);
      try {
        co_await std::move(job);
      } catch (...) {
        // A job keeps its own outcome; nothing is left here to report to.
      }
    }
    runner->busy = false;
    if (runner->stopped) {
      // The stop left this thread's cancellation state set: the next job
      // starts from a clean one.
      runner->stopped = false;
      co_await asio::this_coro::reset_cancellation_state();
    }
    auto waiter = base::AsyncWaiter::make();
    if (!park(runner, waiter)) break;
    auto waiting = waiter->wait();
    const bool woken = co_await std::move(waiting);
    if (!woken || !runner->job.valid()) break;
  }
  if (auto pool = runner->pool.lock()) pool->runner_ended();
}

bool GuardCallRunners::park(const std::shared_ptr<Runner>& runner, std::shared_ptr<base::AsyncWaiter> waiter) {
  auto pool = runner->pool.lock();
  if (!pool) return false;
  std::lock_guard lock(pool->mutex_);
  if (pool->closed_) return false;
  pool->parked_.push_back(Parked{runner, std::move(waiter)});
  return true;
}

std::size_t GuardCallRunners::runner_count() {
  std::lock_guard lock(mutex_);
  return runners_;
}

void GuardCallRunners::runner_ended() {
  std::lock_guard lock(mutex_);
  --runners_;
}

}  // namespace tavrel::runtime
