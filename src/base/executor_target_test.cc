/*
 * Checks that executor_target finds an executor only under its exact type, and uses it to look
 * inside what task_strand returns. The first test asks every executor kind for each of four types;
 * the second derives strands from several starting executors and compares the context beneath
 * them. No context is run, since only types and identities matter.
 */
#include "base/executor_target.h"

#include <string>

#include <gtest/gtest.h>

#include "base/log_span.h"
#include "base/span_executor.h"
#include "base/task_strand.h"

namespace tavrel::base {
namespace executor_target_test {

using IoExecutor = asio::io_context::executor_type;
using IoStrand = asio::strand<IoExecutor>;
using AnyStrand = asio::strand<asio::any_io_executor>;

// Each executor kind a task can find itself on answers only to its own type.
TEST(ExecutorTargetTest, OnlyTheHeldKindIsFound) {
  asio::io_context context;
  const asio::any_io_executor io = context.get_executor();
  // This strand wraps the concrete io_context executor, while the next wraps the type-erased `io`.
  // Both end at the same context, but they are different types and must not answer for each other.
  const asio::any_io_executor io_strand = asio::make_strand(context.get_executor());
  const asio::any_io_executor any_strand = asio::make_strand(io);
  const asio::any_io_executor in_span = span_executor(io, log::Span());
  struct Case {
    std::string name;
    asio::any_io_executor executor;
    // The expected answer for each type asked below; at most one is true in a row, and none for
    // the empty executor.
    bool io, io_strand, any_strand, span;
  };
  for (const auto& c : {Case{"io_context", io, true, false, false, false},
                        Case{"strand over the io_context", io_strand, false, true, false, false},
                        Case{"strand over a type-erased executor", any_strand, false, false, true, false},
                        Case{"span executor", in_span, false, false, false, true},
                        Case{"empty", asio::any_io_executor(), false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(executor_target<IoExecutor>(c.executor) != nullptr, c.io);
    EXPECT_EQ(executor_target<IoStrand>(c.executor) != nullptr, c.io_strand);
    EXPECT_EQ(executor_target<AnyStrand>(c.executor) != nullptr, c.any_strand);
    EXPECT_EQ(executor_target<SpanExecutor>(c.executor) != nullptr, c.span);
  }
}

// A task spawned from inside a strand of any kind gets a fresh strand over
// the same io_context, not one nested in the spawner's.
TEST(ExecutorTargetTest, ATaskStrandLooksThroughEveryStrandAroundTheContext) {
  asio::io_context context;
  const asio::any_io_executor io = context.get_executor();
  const asio::any_io_executor outer = asio::make_strand(io);
  // The sources are the bare context, a strand over a type-erased executor, a strand around that
  // strand, and a strand directly over the context.
  for (const auto& from : {io, outer, asio::any_io_executor(asio::make_strand(outer)),
                           asio::any_io_executor(asio::make_strand(context.get_executor()))}) {
    const asio::any_io_executor strand = task_strand(from);
    const auto* made = executor_target<IoStrand>(strand);
    // An ASSERT, because the next check dereferences the pointer.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->get_inner_executor(), context.get_executor());
    // The last source already has the type and inner executor checked above, so only this
    // comparison shows that a new strand was made instead of the same one being handed back.
    EXPECT_NE(strand, from);
  }
}

}  // namespace executor_target_test
}  // namespace tavrel::base
