#include "base/async_waiter.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio.hpp>

namespace tavrel::base {
namespace async_waiter_test {

// Where a claim lets the waiting coroutine go on: claim() never runs it on
// the claimer's stack; claim_here() does when the claimer is a handler of
// the waiter's own strand. The log records the order of the claimer's
// steps and the resumption.
TEST(AsyncWaiterTest, ClaimHereResumesInlineOnlyOnTheWaitersOwnStrand) {
  struct Case {
    std::string name;
    bool here;
    std::vector<std::string> expected;
  };
  for (const auto& c : {
           Case{"claim_here", true, {"claiming", "resumed", "claimed"}},
           Case{"claim", false, {"claiming", "claimed", "resumed"}},
       }) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto strand = asio::make_strand(context);
    auto waiter = AsyncWaiter::make();
    std::vector<std::string> log;
    asio::co_spawn(
        strand,
        [waiter, &log]() -> asio::awaitable<void> {
          const bool woken = co_await waiter->wait();
          EXPECT_TRUE(woken);
          log.emplace_back("resumed");
        },
        asio::detached);
    // The waiter is suspended once the context has run what is ready.
    context.poll();
    asio::post(strand, [&] {
      log.emplace_back("claiming");
      EXPECT_TRUE(c.here ? waiter->claim_here() : waiter->claim());
      log.emplace_back("claimed");
    });
    context.run();
    EXPECT_EQ(log, c.expected);
  }
}

// A waiter claimed already is left alone by claim_here(), and a
// claim_here() from a thread that runs none of the waiter's work resumes
// the waiter on its executor, not on the claimer's thread.
TEST(AsyncWaiterTest, ClaimHereDecidesOnceAndFromAnyThread) {
  asio::io_context context;
  auto waiter = AsyncWaiter::make();
  std::thread::id resumed_on;
  asio::co_spawn(
      context,
      [waiter, &resumed_on]() -> asio::awaitable<void> {
        co_await waiter->wait();
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  context.poll();
  std::thread claimer([&] { EXPECT_TRUE(waiter->claim_here()); });
  claimer.join();
  EXPECT_FALSE(waiter->claim_here());
  EXPECT_FALSE(waiter->claim());
  context.run();
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_TRUE(waiter->claimed());
}

}  // namespace async_waiter_test
}  // namespace tavrel::base
