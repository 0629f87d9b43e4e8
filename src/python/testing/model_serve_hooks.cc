// Hooks of the model serving tests:
//   model_shutdown(address, reason="") -> bool
// sends the model service's unary Shutdown to `address` (the model endpoint
// grammar) and returns the server's accepted flag, so a test can end a
// PyModel.serve that allows remote shutdown. The call runs on the shared
// model runtime with the interpreter lock released and gives up after
// 10 s; a failed call raises ConnectionError with the call's status text.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "python/client/blocking_call.h"
#include "python/client/shared_runtimes.h"
#include "python/core/arg_convert.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/testing/hooks_module.h"
#include "wire/endpoint.h"
#include "wire/grpc_client_call.h"
#include "wire/model_pb.h"
#include "wire/service_error.h"
#include "wire/service_interfaces.h"

namespace tavrel::python::testing {
namespace model_serve_hooks_detail {

constexpr double kShutdownPatienceSeconds = 10.0;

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
  auto endpoint = wire::parse_model_endpoint(*address);
  if (!endpoint) {
    raise_exception_value(error_to_py(wire::ServiceError::address(endpoint.error().message())));
    return nullptr;
  }
  // "tcp://host:port" dialled as "host:port".
  std::string target = endpoint->endpoint_text.substr(std::string_view("tcp://").size());
  auto runtime = shared_model_runtime();
  if (!runtime) {
    raise_exception_value(runtime.error());
    return nullptr;
  }
  auto patience = timeout_from_seconds(kShutdownPatienceSeconds, "timeout");
  if (!patience) {
    raise_exception_value(patience.error());
    return nullptr;
  }
  std::expected<bool, PyExceptionValue> accepted;
  {
    GilRelease released;
    accepted = run_model_request<bool>(**runtime, *patience, send_model_shutdown(std::move(target), std::move(reason)));
  }
  if (!accepted) {
    raise_exception_value(accepted.error());
    return nullptr;
  }
  return PyBool_FromLong(*accepted ? 1 : 0);
}

PyObject* hook_model_shutdown(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kShutdownSignature, nullptr, AccessMode::None, args, nargs, kwnames, shutdown_body);
}

PyMethodDef kModelServeHooks[] = {
    {"model_shutdown", as_py_cfunction<hook_model_shutdown>(), METH_FASTCALL | METH_KEYWORDS,
     "model_shutdown(address, reason=\"\")\n--\n\n"},
};

}  // namespace model_serve_hooks_detail

std::span<PyMethodDef> model_serve_hook_definitions() { return model_serve_hooks_detail::kModelServeHooks; }

}  // namespace tavrel::python::testing
