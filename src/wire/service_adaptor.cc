// Non-template parts of the server adaptors.
#include "wire/service_adaptor.h"

#include <exception>
#include <string>

#include "base/exception_text.h"
#include "base/log.h"

namespace tavrel::wire {

std::string_view request_path(std::string_view target) {
  auto query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  // A target such as "?x=1" is cut to nothing and so reads as "/". Otherwise the result is a view
  // into the caller's target, which must outlive it.
  return target.empty() ? std::string_view("/") : target;
}

void report_call_exception(std::exception_ptr error) {
  const std::string what = base::exception_text(error);
  TAVREL_ERROR("tavrel_grpc::server", "gRPC call task failed", TAVREL_FIELD("error", what));
}

}  // namespace tavrel::wire
