// The diagnostic rendering of a Join reply's kind, shown in the stale-reply
// WARN and in the "unexpected message" error of the typed requests:
// "None" for a reply without a kind, otherwise "Some({Variant}({message}))"
// with the variant one of Reset, Step, Render, Close, Configure, Error and
// the message rendered field by field.
#pragma once

#include <cstddef>
#include <string>

#include "wire/env_pb.h"

namespace tavrel::env {

// Longest rendering of the kind's message kept. A reply quoted in an error
// or a log line can carry megabytes of infos; past this many bytes the
// message text is cut (at a character boundary) and "... ({n} bytes)" names
// its full length, the frame's closing parentheses still following.
inline constexpr std::size_t kReplyKindDebugLimit = 1024;

// The rendering described above; never longer than the frame plus
// kReplyKindDebugLimit and the size note.
std::string reply_kind_debug(const wire::env_pb::JoinResponse& reply);

}  // namespace tavrel::env
