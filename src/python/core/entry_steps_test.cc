/*
 * Exercises run_entry_steps and AccessCounter without an interpreter. Calls go through run(),
 * which fixes the signature to kStep, except where the counter has to be null. Tests that need two
 * calls to overlap hold the first one inside its body with a Gate: start a thread, wait until it
 * has entered, make the second call, open the gate, then join. The counter is read afterwards to
 * show that the access mark is gone.
 */
#include "python/core/entry_steps.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrel::python {
namespace entry_steps_test {

constexpr std::array<std::string_view, 1> kActions{"actions"};
constexpr Signature kStep{"PyEnvClient.step", kActions, 1, {}};

// A body that, like a network call with the interpreter lock released,
// stays inside the entry until released.
class Gate {
 public:
  void enter_and_wait() {
    // Signals from inside the body, so wait_entered() returns only after the access mark has been
    // taken.
    entered_.count_down();
    while (!open_.load()) std::this_thread::yield();
  }
  void wait_entered() { entered_.wait(); }
  void open() { open_.store(true); }

 private:
  std::latch entered_{1};
  std::atomic<bool> open_{false};
};

template <class Body>
auto run(AccessCounter& counter, AccessMode mode, Body&& body, std::size_t positional = 1) {
  // One positional binds to kStep's single parameter; a test passes 2 to provoke a binding
  // failure.
  return run_entry_steps(&kStep, positional, {}, &counter, mode, std::forward<Body>(body));
}

TEST(AccessCounter, SharedCallsOverlap) {
  AccessCounter counter;
  Gate gate;
  std::thread first([&] { ASSERT_TRUE(run(counter, AccessMode::Shared, [&](const Binding&) { gate.enter_and_wait(); return 1; })); });
  // Without this wait the second call could come first and count 1 instead of 2.
  gate.wait_entered();
  auto second = run(counter, AccessMode::Shared, [&](const Binding&) { return counter.shared_count(); });
  gate.open();
  first.join();
  // Checked only after the join: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the process.
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(counter.shared_count(), 0u);
}

struct ConflictCase {
  const char* why;
  AccessMode running;
  AccessMode arriving;
  const char* message;
};

class AccessConflicts : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(AccessConflicts, FailAtOnceWhileAnotherThreadIsInside) {
  const ConflictCase& c = GetParam();
  AccessCounter counter;
  Gate gate;
  std::thread holder([&] { (void)run(counter, c.running, [&](const Binding&) { gate.enter_and_wait(); return 0; }); });
  gate.wait_entered();
  bool body_ran = false;
  // Made while the gate is still shut, so a call that waited for access instead of failing would
  // never reach open().
  auto refused = run(counter, c.arriving, [&](const Binding&) { body_ran = true; return 0; });
  gate.open();
  holder.join();
  ASSERT_FALSE(refused.has_value()) << c.why;
  EXPECT_EQ(refused.error().kind, EntryFailure::Kind::Busy);
  EXPECT_EQ(refused.error().message, c.message);
  EXPECT_FALSE(body_ran);
  // Once the first call is out, the same call goes through.
  EXPECT_TRUE(run(counter, c.arriving, [](const Binding&) { return 0; }).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccessConflicts,
    ::testing::Values(
        ConflictCase{"exclusive during exclusive (a second step)", AccessMode::Exclusive, AccessMode::Exclusive,
                     "Already borrowed"},
        ConflictCase{"exclusive during shared (close during address)", AccessMode::Shared, AccessMode::Exclusive,
                     "Already borrowed"},
        ConflictCase{"shared during exclusive (address during step)", AccessMode::Exclusive, AccessMode::Shared,
                     "Already mutably borrowed"}));

TEST(EntrySteps, ABadBindingOnABusyObjectGivesTheTypeError) {
  AccessCounter counter;
  auto hold = counter.acquire(AccessMode::Exclusive);
  ASSERT_TRUE(hold.has_value());
  // Two positionals for one parameter, on an object already held: were access taken first, this
  // would be Busy with "Already borrowed".
  auto refused = run(counter, AccessMode::Exclusive, [](const Binding&) { return 0; }, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, EntryFailure::Kind::BadBinding);
  EXPECT_EQ(refused.error().message, "PyEnvClient.step() takes 1 positional arguments but 2 were given");
}

TEST(EntrySteps, TheMarkIsUndoneWhateverTheOutcome) {
  for (AccessMode mode : {AccessMode::Shared, AccessMode::Exclusive}) {
    AccessCounter counter;
    EXPECT_TRUE(run(counter, mode, [&](const Binding&) {
                  EXPECT_TRUE(counter.exclusive_held() || counter.shared_count() == 1u);
                  return 1;
                }).has_value());
    EXPECT_FALSE(counter.exclusive_held());
    EXPECT_EQ(counter.shared_count(), 0u);

    // A body failure value (a Python error set, null result) is a value here.
    auto failed = run(counter, mode, [](const Binding&) -> const char* { return nullptr; });
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, nullptr);
    EXPECT_FALSE(counter.exclusive_held());
    EXPECT_EQ(counter.shared_count(), 0u);

    // The exception leaves the body before any value is returned, so the mark has to be dropped by
    // unwinding; what() becomes the message.
    auto thrown = run(counter, mode, [](const Binding&) -> int { throw std::logic_error("lane table corrupt"); });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().kind, EntryFailure::Kind::Internal);
    EXPECT_EQ(thrown.error().message, "lane table corrupt");
    EXPECT_FALSE(counter.exclusive_held());
    EXPECT_EQ(counter.shared_count(), 0u);
  }
}

TEST(EntrySteps, AFailedAllocationIsOutOfMemory) {
  AccessCounter counter;
  // std::bad_alloc derives from std::exception, so its handler must come first to give OutOfMemory
  // and not Internal.
  auto thrown = run(counter, AccessMode::Exclusive, [](const Binding&) -> int { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, EntryFailure::Kind::OutOfMemory);
  EXPECT_FALSE(counter.exclusive_held());
}

TEST(EntrySteps, ANonStandardThrowIsContainedToo) {
  AccessCounter counter;
  auto thrown = run(counter, AccessMode::Exclusive, [](const Binding&) -> int { throw 42; });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, EntryFailure::Kind::Internal);
  EXPECT_EQ(thrown.error().message, kUnknownInternalFailureText);
  EXPECT_FALSE(counter.exclusive_held());
}

TEST(EntrySteps, ClassesWithoutACounterTakeNoAccess) {
  // With a null counter the mode is replaced by None, so asking for Exclusive has no effect.
  // Binding still runs, and slot 0 refers to positional 0.
  auto ran = run_entry_steps(&kStep, 1, {}, nullptr, AccessMode::Exclusive, [](const Binding& b) { return b.slots[0]; });
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, 0);
}

TEST(AccessCounter, ManyThreadsNeverSeeAnExclusiveCallBesideAnother) {
  AccessCounter counter;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Staggers the modes by thread: with t = 1 the exclusive turns are i = 2, 5, 8, so
        // exclusive and shared calls can meet.
        const AccessMode mode = (i + t) % 3 == 0 ? AccessMode::Exclusive : AccessMode::Shared;
        (void)run(counter, mode, [&](const Binding&) {
          admitted.fetch_add(1);
          const int now = inside.fetch_add(1);
          // fetch_add returns the earlier count, so anything but 0 means another body was running
          // beside this exclusive one.
          if (mode == AccessMode::Exclusive && now != 0) overlaps.fetch_add(1);
          if (mode == AccessMode::Shared && counter.exclusive_held()) overlaps.fetch_add(1);
          inside.fetch_sub(1);
          return 0;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Refused calls never reach the body, so this shows that zero overlaps did not come from nothing
  // having run.
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(counter.shared_count(), 0u);
  EXPECT_FALSE(counter.exclusive_held());
}

}  // namespace entry_steps_test
}  // namespace tavrel::python
