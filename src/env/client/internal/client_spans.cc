/*
 * Builds the client's request spans from field arrays that each thread keeps between calls. A call
 * first checks that the level is enabled, then hold_text refreshes the kept fields whose text
 * changed, and Span::create_from makes the span from them. The arrays are thread_local, so filling
 * them needs no lock.
 */
#include "env/client/internal/client_spans.h"

#include <array>
#include <variant>

#include "base/log.h"
#include "env/env_log_targets.h"

namespace tavrel::env {
namespace {

using base::log::Field;
using base::log::Level;

// Gives `field` the text `value` under `name`, rebuilding it only when
// either differs (the address stays the same request after request).
void hold_text(Field& field, std::string_view name, std::string_view value) {
  // get_if gives null when the field holds something other than a string; such a field is rebuilt
  // like one whose text differs.
  const auto* held = std::get_if<std::string>(&field.value());
  if (held != nullptr && *held == value && field.name() == name) return;
  field = Field(name, value);
}

}  // namespace

base::log::Span client_request_span(std::string_view name, const std::string& address) {
  if (!base::log::is_enabled(Level::Info, kClientLogTarget)) return {};
  thread_local std::array<Field, 1> fields{Field("address", "")};
  hold_text(fields[0], "address", address);
  return base::log::Span::create_from(Level::Info, kClientLogTarget, name, fields);
}

base::log::Span client_roundtrip_span(const std::string& address, const std::string& request_id,
                                      std::string_view request_kind) {
  if (!base::log::is_enabled(Level::Info, kClientLogTarget)) return {};
  // Built once per thread, on the first call that gets past the level check.
  thread_local std::array<Field, 3> fields{Field("address", ""), Field("request_id", ""),
                                           Field("request_kind", "")};
  hold_text(fields[0], "address", address);
  hold_text(fields[1], "request_id", request_id);
  hold_text(fields[2], "request_kind", request_kind);
  return base::log::Span::create_from(Level::Info, kClientLogTarget, "tavrel.grpc.client.join_roundtrip", fields);
}

}  // namespace tavrel::env
