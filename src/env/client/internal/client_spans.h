// The client's request spans, made so that a span nothing writes allocates
// nothing.
//
// Each carries the endpoint address, which is longer than a string holds in
// place: built as a fresh field it would be copied to the heap on every
// request. The fields are kept per thread instead and a span is made from
// them, so the pooled record it gets copies into text storage it already
// has. Both return the empty span when their level is off for the target.
#pragma once

#include <string>
#include <string_view>

#include "base/log_span.h"

namespace tavrel::env {

// A request's outer span ("tavrel.grpc.client.step" and the like), field
// "address".
base::log::Span client_request_span(std::string_view name, const std::string& address);

// "tavrel.grpc.client.join_roundtrip", fields "address", "request_id" and
// "request_kind".
base::log::Span client_roundtrip_span(const std::string& address, const std::string& request_id,
                                      std::string_view request_kind);

}  // namespace tavrel::env
