// JoinReplyWriter<Resp>: the replies of one Join stream, written by the
// service's own coroutines straight to where they go (the gRPC call, or a
// channel in a test), with no task of the adaptor in between.
//
// A writer is a handle: copies share one sink, and the reply stream ends
// (status OK, after the write in flight) once the last copy is gone. A
// default-constructed writer has no sink and writes nothing.
//
// Bounds: no queue sits between the writers and the call. A write to the
// call first waits for the outcome of the write before it, and gRPC reports
// a write done only once flow control has let its bytes go, so a client
// that stops reading holds the writers back: the server then holds the
// write in flight plus one finished reply per waiting writer. That is one
// for an env session, which reads no further request meanwhile, and at most
// the stream's permits (32 unless configured) for a model stream, whose
// dispatch then waits for a permit and its reader on a one-slot queue; less
// than the 64-reply queue plus those permits that used to stand here.
//
// Threads: write may be called from any thread and by several copies at
// once; the sink takes the writes one at a time, in the order they reach
// it.
#pragma once

#include <memory>
#include <utility>

#include <asio.hpp>

namespace tavrel::wire {

// Where a JoinReplyWriter's replies go.
template <class Resp>
class JoinReplySink {
 public:
  virtual ~JoinReplySink() = default;
  // Sends one reply: true once it is on its way; false when the stream can
  // take no more (the client went away, an earlier write failed). Must
  // accept concurrent calls, and keep what it needs alive itself: the
  // writer that started it may be gone before it completes.
  virtual asio::awaitable<bool> write(Resp reply) = 0;
  // The last writer is gone: the stream ends after the replies written,
  // including any write still in progress. Called once; must not wait.
  virtual void end() = 0;
};

template <class Resp>
class JoinReplyWriter {
 public:
  JoinReplyWriter() = default;
  explicit JoinReplyWriter(std::shared_ptr<JoinReplySink<Resp>> sink)
      : owner_(std::make_shared<Owner>(std::move(sink))) {}

  // See JoinReplySink::write; false for a writer without a sink. Await it
  // at once, while this copy is alive.
  asio::awaitable<bool> write(Resp reply) const {
    if (!owner_) return refused();
    return owner_->sink->write(std::move(reply));
  }

  // Lets go of this copy (the stream ends if it was the last).
  void reset() { owner_.reset(); }

 private:
  // Shared by the copies; its end is the stream's end.
  struct Owner {
    explicit Owner(std::shared_ptr<JoinReplySink<Resp>> s) : sink(std::move(s)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
      if (sink) sink->end();
    }
    std::shared_ptr<JoinReplySink<Resp>> sink;
  };

  static asio::awaitable<bool> refused() { co_return false; }

  std::shared_ptr<Owner> owner_;
};

}  // namespace tavrel::wire
