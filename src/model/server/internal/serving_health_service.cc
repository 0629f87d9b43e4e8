// The model server's own health service.
#include "model/server/internal/serving_health_service.h"

#include <utility>
#include <vector>

#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/server_callback.h>

#include "wire/grpc_byte_buffer.h"
#include "wire/proto_reader.h"

namespace tavrel::model {

namespace {

// Speaks the health protocol on raw byte buffers, decoding the request and encoding the one-field
// reply by hand instead of using generated messages. Check answers and finishes at once. Watch
// creates a reactor that writes one status and then stays registered in the service's map until
// gRPC calls OnDone, which removes it. The service's mutex guards that map and the ended flag,
// while each reactor has its own mutex so that it finishes only once.
constexpr int kSkipBudget = 16;

// A message may arrive split over several slices, so they are joined in order before decoding.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// The slice copies the bytes and the buffer holds its own reference to the slice, so the argument
// may be a temporary.
grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// The status a name has: SERVING for the whole server, none otherwise.
bool is_served_name(const std::string& service) { return service.empty(); }

}  // namespace

// Walks the fields until the bytes run out; no bytes at all give the empty name, which means the
// whole server. For example 0A 03 66 6F 6F is key 0x0A (field 1, length-delimited), length 3, and
// yields "foo".
std::expected<std::string, std::string> decode_health_request(const std::string& bytes) {
  wire::ProtoReader reader(base::SharedBytes::copy_of(std::string_view(bytes)));
  std::string service;
  while (reader.remaining() > 0) {
    auto key = reader.read_key();
    if (!key) return std::unexpected(key.error().message());
    if (key->number == 1 && key->wire_type == wire::WireType::LengthDelimited) {
      auto value = reader.read_length_delimited();
      if (!value) return std::unexpected(value.error().message());
      // Assigning replaces an earlier value, so the last one wins when the field is repeated, as
      // protobuf has it.
      service.assign(reinterpret_cast<const char*>(value->data()), value->size());
      continue;
    }
    // Other fields are passed over rather than refused, and so is field 1 with another wire type.
    // A field that cannot be skipped fails the whole decode.
    if (auto skipped = reader.skip_field(*key, kSkipBudget); !skipped) return std::unexpected(skipped.error().message());
  }
  return service;
}

// The key byte is 1 << 3 | 0 = 0x08, so SERVING encodes as 08 01 and SERVICE_UNKNOWN as 08 03.
std::string encode_health_response(std::int32_t status) {
  // Field 1, varint; the statuses are all below 128.
  return std::string{'\x08', static_cast<char>(status)};
}

class ServingHealthService::WatchReactor final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  // The write starts before gRPC has the reactor; gRPC holds such operations back until the
  // reactor is bound. The buffer is a member because it must outlive the write.
  WatchReactor(ServingHealthService* service, std::int32_t status)
      : service_(service), reply_(buffer_of(encode_health_response(status))) {
    StartWrite(&reply_);
  }

  // Cancellation, a failed write, end_watches and the Watch handler can all get here, possibly at
  // once. gRPC allows one Finish per call, so the first caller's status stands and later ones do
  // nothing.
  void finish(grpc::Status status) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    Finish(std::move(status));
  }

  // A successful write does nothing, which is what keeps the Watch open.
  void OnWriteDone(bool ok) override {
    if (!ok) finish(grpc::Status::CANCELLED);
  }
  void OnCancel() override { finish(grpc::Status::CANCELLED); }
  void OnDone() override {
    // The last share, released as this returns.
    auto self = service_->take(this);
  }

 private:
  // Not owned: OnDone calls through it, so the service must outlive its reactors.
  ServingHealthService* const service_;
  grpc::ByteBuffer reply_;
  std::mutex mutex_;
  bool finished_ = false;
};

// The indexes 0 and 1 given to MarkMethodRawCallback are the positions in which AddMethod
// registered the methods, so the two pairs must keep their order. The methods start with a null
// handler, which the callback handler then replaces.
ServingHealthService::ServingHealthService() {
  AddMethod(new grpc::internal::RpcServiceMethod("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC,
                                                 nullptr));
  MarkMethodRawCallback(0, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                               [](grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                  grpc::ByteBuffer* response) {
                                 auto* reactor = context->DefaultReactor();
                                 auto service = decode_health_request(bytes_of(*request));
                                 if (!service) {
                                   reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, service.error()));
                                 } else if (!is_served_name(*service)) {
                                   reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
                                 } else {
                                   *response = buffer_of(encode_health_response(kHealthServing));
                                   reactor->Finish(grpc::Status::OK);
                                 }
                                 return reactor;
                               }));
  AddMethod(new grpc::internal::RpcServiceMethod("/grpc.health.v1.Health/Watch",
                                                 grpc::internal::RpcMethod::SERVER_STREAMING, nullptr));
  MarkMethodRawCallback(
      1, new grpc::internal::CallbackServerStreamingHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
             [this](grpc::CallbackServerContext*, const grpc::ByteBuffer* request)
                 -> grpc::ServerWriteReactor<grpc::ByteBuffer>* {
               auto service = decode_health_request(bytes_of(*request));
               // A request that failed to decode takes the unknown status too, but its Watch is
               // finished with INVALID_ARGUMENT below.
               const std::int32_t status = service && is_served_name(*service) ? kHealthServing : kHealthServiceUnknown;
               auto held = std::make_shared<WatchReactor>(this, status);
               // Taken before the share is moved into the map, after which held is empty.
               auto* reactor = held.get();
               bool ended = false;
               {
                 // The flag is read and the Watch registered under one lock. Either end_watches
                 // ran earlier and ended is true here, or it runs later and finds this Watch in
                 // the map; no Watch can slip between the two.
                 std::lock_guard lock(mutex_);
                 ended = ended_;
                 watches_.emplace(reactor, std::move(held));
               }
               if (!service) {
                 reactor->finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, service.error()));
               } else if (ended) {
                 reactor->finish(grpc::Status::OK);
               }
               return reactor;
             }));
}

ServingHealthService::~ServingHealthService() = default;

void ServingHealthService::end_watches() {
  std::vector<std::shared_ptr<WatchReactor>> open;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // The shares are copied and the entries left in place, because OnDone still has to find its
    // own entry through take.
    for (const auto& [reactor, held] : watches_) open.push_back(held);
  }
  // Finished outside the lock: gRPC may call OnDone (which takes it) from
  // within Finish. The shares keep each reactor alive until then.
  for (const auto& reactor : open) reactor->finish(grpc::Status::OK);
}

std::shared_ptr<ServingHealthService::WatchReactor> ServingHealthService::take(WatchReactor* reactor) {
  std::lock_guard lock(mutex_);
  auto found = watches_.find(reactor);
  if (found == watches_.end()) return nullptr;
  // Moved out before the entry is erased, so the reactor is not destroyed under the lock but
  // later, when the caller drops the share.
  auto held = std::move(found->second);
  watches_.erase(found);
  return held;
}

std::shared_ptr<ServingHealthService> serving_health_service() { return std::make_shared<ServingHealthService>(); }

}  // namespace tavrel::model
