// The framework's floor for a client that waits the way the engine's
// completion-queue calls do: a bare grpc++ generic (ByteBuffer) bidi stream
// on a completion queue of the client's own, which the calling thread
// polls itself. Set beside the callback client of echo_baseline.h (which
// waits on a condition variable for gRPC's callback threads), it shows what
// the way of waiting costs apart from everything the system adds.
//
// Threads: one caller at a time; every operation is started and its tag
// taken back on that thread, so nothing here is shared with gRPC's own
// threads but the queue.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace tavrel::bench {

// Bare grpc++ client on a caller-polled completion queue: one message out,
// one back; the calling thread starts the write and the read, then takes
// tags from the queue until both are back. Drop-in for BareEchoClient in
// run_bare_round_trips.
class PolledEchoClient final {
 public:
  explicit PolledEchoClient(const std::shared_ptr<grpc::Channel>& channel) {
    grpc::GenericStub stub(channel);
    stream_ = stub.PrepareCall(&context_, "/tavrel.env.v1.EnvService/Join", &queue_);
    stream_->StartCall(tag_of(Op::Start));
    ok_ = await_all({Op::Start});
  }
  PolledEchoClient(const PolledEchoClient&) = delete;
  PolledEchoClient& operator=(const PolledEchoClient&) = delete;

  // A stream left open (a failed round trip, no close) is cancelled so
  // that Finish comes back; the queue is drained before it goes, as gRPC
  // requires of a queue with tags still in it.
  ~PolledEchoClient() {
    if (!finished_) {
      context_.TryCancel();
      finish();
    }
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  // Sends `message` and waits for its echo; false once the stream failed.
  bool round_trip(const grpc::ByteBuffer& message) {
    if (!ok_) return false;
    stream_->Write(message, tag_of(Op::Write));
    stream_->Read(&reply_, tag_of(Op::Read));
    ok_ = await_all({Op::Write, Op::Read});
    return ok_;
  }

  // Half-closes and waits for the call to finish.
  void close() {
    if (finished_) return;
    if (ok_) {
      stream_->WritesDone(tag_of(Op::WritesDone));
      ok_ = await_all({Op::WritesDone});
    }
    finish();
  }

 private:
  // Each operation's tag is its own kind: at most one of each is in flight.
  enum class Op : std::uintptr_t { Start = 1, Write, Read, WritesDone, Finish };

  static void* tag_of(Op op) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(op)); }

  // Takes tags from the queue until every one of `ops` is back, whatever
  // their order; true when all of them succeeded. Every tag started is
  // taken back, failed or not, so none is left behind for the next wait.
  bool await_all(std::initializer_list<Op> ops) {
    std::uintptr_t missing = 0;
    for (Op op : ops) missing |= std::uintptr_t{1} << static_cast<std::uintptr_t>(op);
    bool all_ok = true;
    while (missing != 0) {
      void* tag = nullptr;
      bool ok = false;
      if (!queue_.Next(&tag, &ok)) return false;
      missing &= ~(std::uintptr_t{1} << reinterpret_cast<std::uintptr_t>(tag));
      all_ok = all_ok && ok;
    }
    return all_ok;
  }

  void finish() {
    stream_->Finish(&status_, tag_of(Op::Finish));
    await_all({Op::Finish});
    finished_ = true;
  }

  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  grpc::ByteBuffer reply_;
  grpc::Status status_;
  bool ok_ = false;
  bool finished_ = false;
};

}  // namespace tavrel::bench
