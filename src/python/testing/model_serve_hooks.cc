// Hooks of the model serving tests:
//   model_shutdown(address, reason="") -> bool
// sends the model service's unary Shutdown to `address` (the model endpoint
// grammar) and returns the server's accepted flag, so a test can end a
// PyModel.serve that allows remote shutdown. The call runs on the shared
// model runtime with the interpreter lock released and gives up after
// 10 s; a failed call raises ConnectionError with the call's status text.
//   model_join_burst(address, requests, notify_fd=-1)
//       -> [(request_id, reply, in_flight)]
// opens one Join stream to `address`, sends every request of `requests`
// (("resolve" | "predict" | "release", env_id) pairs) at once, without
// waiting for a reply, and returns the replies in the order they came:
// the echoed request id ("{env_id}:{kind}"), the reply's kind
// ("resolve_adapter", "predict", "release_adapter", or "error: {message}")
// and its in_flight count. A resolve's spec, and so the contract a
// configure_fn sees, has the env id as its id and a float32 Box(2) in
// [-1, 1] both ways; a predict sends one lane of zeros for episode
// "{env_id}:ep". With a `notify_fd`, one byte is written to it as each
// reply comes (from a runtime thread, without the interpreter lock), so a
// model's callable can wait for a reply of the same stream. Same runtime,
// lock and patience as model_shutdown; the stream's end before every reply
// raises ConnectionError.
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/bounded_channel.h"
#include "python/client/blocking_call.h"
#include "python/client/client_timeout.h"
#include "python/client/shared_runtimes.h"
#include "python/core/arg_convert.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_ref.h"
#include "python/testing/hooks_module.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "spaces/value_tree.h"
#include "wire/contract_conversion.h"
#include "wire/endpoint.h"
#include "wire/leaf_codec.h"
#include "wire/grpc_client_call.h"
#include "wire/model_pb.h"
#include "wire/service_error.h"
#include "wire/service_interfaces.h"

namespace tavrel::python::testing {
namespace model_serve_hooks_detail {

constexpr double kShutdownPatienceSeconds = 10.0;

// What each hook needs for its call: the "host:port" an address in the
// model endpoint grammar dials ("tcp://host:port" dialled as "host:port"),
// the shared model runtime and the hooks' patience.
struct ModelCall {
  std::string target;
  base::Runtime* runtime = nullptr;
  ClientTimeout patience;
};

// The call to `address`; nullopt with the Python exception set when the
// address does not parse or the runtime or the patience is not to be had.
std::optional<ModelCall> model_call_to(const std::string& address) {
  auto endpoint = wire::parse_model_endpoint(address);
  if (!endpoint) {
    raise_exception_value(error_to_py(wire::ServiceError::address(endpoint.error().message())));
    return std::nullopt;
  }
  std::string target = endpoint->endpoint_text.substr(std::string_view("tcp://").size());
  auto runtime = shared_model_runtime();
  if (!runtime) {
    raise_exception_value(runtime.error());
    return std::nullopt;
  }
  auto patience = timeout_from_seconds(kShutdownPatienceSeconds, "timeout");
  if (!patience) {
    raise_exception_value(patience.error());
    return std::nullopt;
  }
  return ModelCall{std::move(target), *runtime, *patience};
}

asio::awaitable<ServiceResult<bool>> send_model_shutdown(std::string target, std::string reason) {
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), wire::client_channel_arguments());
  wire::GrpcRequest<wire::model_pb::ShutdownRequest> request;
  request.message.base = wire::core_pb::ShutdownRequest{std::move(reason)};
  // The awaitable is a named local: g++ 12 mishandles temporaries inside a
  // co_await expression.
  auto calling = wire::unary_call<wire::model_pb::ShutdownResponse>(std::move(channel),
                                                                    wire::ModelServiceMessages::kShutdownPath,
                                                                    std::move(request));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(wire::ServiceError::connection(reply.error().message));
  co_return reply->message.base.has_value() && reply->message.base->accepted;
}

constexpr std::array<std::string_view, 2> kShutdownParams{"address", "reason"};
constexpr Signature kShutdownSignature{"model_shutdown", kShutdownParams, 1, {}};

PyObject* shutdown_body(const BoundArgs& bound) {
  auto address = convert_param(bound[0], "address", convert_str);
  if (!address) return nullptr;
  std::string reason;
  if (bound[1] != nullptr) {
    auto text = convert_param(bound[1], "reason", convert_str);
    if (!text) return nullptr;
    reason = std::move(*text);
  }
  auto call = model_call_to(*address);
  if (!call) return nullptr;
  std::expected<bool, PyExceptionValue> accepted;
  {
    GilRelease released;
    accepted = run_model_request<bool>(*call->runtime, call->patience,
                                       send_model_shutdown(std::move(call->target), std::move(reason)));
  }
  if (!accepted) {
    raise_exception_value(accepted.error());
    return nullptr;
  }
  return PyBool_FromLong(*accepted ? 1 : 0);
}

namespace pb = wire::model_pb;

spaces::SpaceSpec burst_box() {
  return *spaces::box_spec({2}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0});
}

pb::AdapterContext burst_context(const std::string& env_id) {
  return pb::AdapterContext{"burst-session", env_id, env_id + ":context"};
}

std::expected<pb::JoinRequest, std::string> burst_request(std::string_view kind, const std::string& env_id) {
  pb::JoinRequest request;
  request.request_id = env_id + ":" + std::string(kind);
  if (kind == "resolve") {
    wire::EnvContract contract;
    contract.id = env_id;
    contract.observation_space = burst_box();
    contract.action_space = burst_box();
    pb::ResolveAdapterRequest resolve;
    resolve.context = burst_context(env_id);
    resolve.env_spec = wire::env_spec_to_wire(contract);
    request.kind = std::move(resolve);
  } else if (kind == "release") {
    pb::ReleaseAdapterRequest release;
    release.context = burst_context(env_id);
    request.kind = std::move(release);
  } else if (kind == "predict") {
    pb::PredictRequest predict;
    predict.context = burst_context(env_id);
    predict.episode_info.push_back(pb::EpisodeInfo{env_id + ":ep", std::nullopt});
    const std::array<std::byte, 8> zeros{};
    auto tensor = spaces::tensor_from_bytes(zeros, {2}, spaces::DType::Float32);
    if (!tensor) return std::unexpected("the zero observation did not build");
    const std::vector<spaces::ValueTree> lanes{spaces::ValueTree::tensor(std::move(*tensor))};
    auto encoded = wire::encode_space_value(lanes, burst_box());
    if (!encoded) return std::unexpected(encoded.error().message());
    predict.observation = std::move(*encoded);
    request.kind = std::move(predict);
  } else {
    return std::unexpected("unknown request kind '" + std::string(kind) + "'");
  }
  return request;
}

struct BurstReply {
  std::string request_id;
  std::string kind;
  std::uint32_t in_flight = 0;
};

std::string burst_reply_kind(const pb::JoinResponse& reply) {
  if (std::holds_alternative<pb::ResolveAdapterResponse>(reply.kind)) return "resolve_adapter";
  if (std::holds_alternative<pb::PredictResponse>(reply.kind)) return "predict";
  if (std::holds_alternative<pb::ReleaseAdapterResponse>(reply.kind)) return "release_adapter";
  if (const auto* error = std::get_if<pb::ModelError>(&reply.kind)) return "error: " + error->message;
  return "other";
}

asio::awaitable<ServiceResult<std::vector<BurstReply>>> send_join_burst(std::string target,
                                                                        std::vector<pb::JoinRequest> requests,
                                                                        int notify_fd) {
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), wire::client_channel_arguments());
  // Room for every request: all are queued before the first reply is read.
  auto [sender, receiver] = base::make_bounded_channel<pb::JoinRequest>(requests.size() + 1);
  const std::size_t count = requests.size();
  for (auto& request : requests) {
    auto queueing = sender.send(std::move(request));
    co_await std::move(queueing);
  }
  auto opening = wire::bidi_call<pb::JoinResponse, pb::JoinRequest>(std::move(channel),
                                                                    wire::ModelServiceMessages::kJoinPath, {},
                                                                    std::move(receiver));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(wire::ServiceError::connection(opened.error().message));
  std::vector<BurstReply> replies;
  while (replies.size() < count) {
    auto reading = opened->message.next();
    auto item = co_await std::move(reading);
    if (!item) co_return std::unexpected(wire::ServiceError::connection(item.error().message));
    if (!*item) co_return std::unexpected(wire::ServiceError::connection("the Join stream ended before every reply"));
    replies.push_back(BurstReply{(*item)->request_id, burst_reply_kind(**item), (*item)->in_flight.value_or(0)});
    if (notify_fd >= 0) {
      const char byte = 'r';
      (void)!::write(notify_fd, &byte, 1);
    }
  }
  co_return replies;
}

// The requests of model_join_burst's list, or nullptr with the exception set.
std::optional<std::vector<pb::JoinRequest>> burst_requests_of(PyObject* list) {
  auto items = sequence_items(list);
  if (!items) return std::nullopt;  // its exception is set
  PyRef owned = PyRef::steal(*items);
  std::vector<pb::JoinRequest> requests;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(owned.get());
  for (Py_ssize_t i = 0; i < size; ++i) {
    auto pair = convert_str_list(PySequence_Fast_GET_ITEM(owned.get(), i));
    if (!pair || pair->size() != 2) {
      PyErr_SetString(PyExc_ValueError, "each request is a (kind, env_id) pair of str");
      return std::nullopt;
    }
    auto request = burst_request((*pair)[0], (*pair)[1]);
    if (!request) {
      PyErr_SetString(PyExc_ValueError, request.error().c_str());
      return std::nullopt;
    }
    requests.push_back(std::move(*request));
  }
  return requests;
}

constexpr std::array<std::string_view, 3> kBurstParams{"address", "requests", "notify_fd"};
constexpr Signature kBurstSignature{"model_join_burst", kBurstParams, 2, {}};

PyObject* burst_body(const BoundArgs& bound) {
  auto address = convert_param(bound[0], "address", convert_str);
  if (!address) return nullptr;
  auto requests = burst_requests_of(bound[1]);
  if (!requests) return nullptr;
  int notify_fd = -1;
  if (bound[2] != nullptr) {
    auto fd = convert_param(bound[2], "notify_fd", convert_int32);
    if (!fd) return nullptr;
    notify_fd = *fd;
  }
  auto call = model_call_to(*address);
  if (!call) return nullptr;
  std::expected<std::vector<BurstReply>, PyExceptionValue> replies;
  {
    GilRelease released;
    replies = run_model_request<std::vector<BurstReply>>(
        *call->runtime, call->patience, send_join_burst(std::move(call->target), std::move(*requests), notify_fd));
  }
  if (!replies) {
    raise_exception_value(replies.error());
    return nullptr;
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const BurstReply& reply : *replies) {
    PyRef item = PyRef::steal(Py_BuildValue("(s#s#k)", reply.request_id.data(),
                                            static_cast<Py_ssize_t>(reply.request_id.size()), reply.kind.data(),
                                            static_cast<Py_ssize_t>(reply.kind.size()),
                                            static_cast<unsigned long>(reply.in_flight)));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* hook_model_join_burst(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kBurstSignature, nullptr, AccessMode::None, args, nargs, kwnames, burst_body);
}

PyObject* hook_model_shutdown(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kShutdownSignature, nullptr, AccessMode::None, args, nargs, kwnames, shutdown_body);
}

PyMethodDef kModelServeHooks[] = {
    {"model_shutdown", as_py_cfunction<hook_model_shutdown>(), METH_FASTCALL | METH_KEYWORDS,
     "model_shutdown(address, reason=\"\")\n--\n\n"},
    {"model_join_burst", as_py_cfunction<hook_model_join_burst>(), METH_FASTCALL | METH_KEYWORDS,
     "model_join_burst(address, requests, notify_fd=-1)\n--\n\n"},
};

}  // namespace model_serve_hooks_detail

std::span<PyMethodDef> model_serve_hook_definitions() { return model_serve_hooks_detail::kModelServeHooks; }

}  // namespace tavrel::python::testing
