// The text of one event on stderr, after the timestamp:
//
//   " WARN tavrel.grpc.server.handle_request{request_id=grpc-req-1}: tavrel_grpc::env::server: message dropped=1 cap=100"
//
// The level is right-aligned to five columns; the span path runs from the
// outermost span to the innermost, each with its fields in braces; text
// values are quoted with escapes when they are empty or hold blanks, quotes,
// `=`, braces, backslashes or control characters, and control characters in
// the message are escaped, so one event is always one line.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/log_field.h"
#include "base/log_level.h"
#include "base/log_span.h"

namespace tavrel::base::log {

// `span` is the innermost span (null for none); spans built only for a
// capture (`to_stderr` false) are left out.
std::string format_event_line(Level level, std::string_view target, std::string_view message,
                              const detail::SpanData* span, std::span<const RenderedField> fields);

}  // namespace tavrel::base::log
