// InboundStream<T>: a stream of received messages that its owner pulls one at
// a time, decoding each on demand.
//
// The Join request stream a service reads on the server side and the Join
// response stream a client reads are both this type. Nothing is read from
// the network until the owner pulls: while it does not, HTTP/2 flow control
// holds the peer back.
//
// Threads: an InboundStream may be moved to and pulled from any thread, one
// pull at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/shared_bytes.h"
#include "wire/grpc_status.h"
#include "wire/proto_message.h"

namespace tavrel::wire {

// One pulled raw message: its bytes, the end of the stream (nullopt), or the
// status that ended the stream or refused the message.
using RawInboundItem = std::expected<std::optional<base::SharedBytes>, GrpcStatus>;

// Where an InboundStream reads from; implemented by the server and client
// call bridges. `next` refuses a message over the source's limit with the
// decoded-length status before its bytes are taken over.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  virtual asio::awaitable<RawInboundItem> next() = 0;
};

template <class T>
class InboundStream {
 public:
  // One pulled message: the next message, the end of the stream (nullopt), or
  // an error status (decoding failure, message over the limit, transport
  // failure or the peer's final status).
  using Item = std::expected<std::optional<T>, GrpcStatus>;

  explicit InboundStream(std::shared_ptr<MessageSource> source) : source_(std::move(source)) {}
  InboundStream(InboundStream&&) noexcept = default;
  InboundStream& operator=(InboundStream&&) noexcept = default;

  // Reads and decodes the next message. Bytes fields of the message share the
  // received buffer.
  asio::awaitable<Item> next() {
    auto source = source_;
    RawInboundItem raw = co_await source->next();
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    if (!*raw) co_return std::optional<T>{};
    auto decoded = proto::decode_message<T>(**raw);
    if (!decoded) co_return std::unexpected(decode_failed_status(decoded.error()));
    co_return std::optional<T>(std::move(*decoded));
  }

 private:
  std::shared_ptr<MessageSource> source_;
};

}  // namespace tavrel::wire
