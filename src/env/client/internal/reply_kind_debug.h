// The diagnostic rendering of a Join reply's kind, shown in the stale-reply
// WARN and in the "unexpected message" error of the typed requests:
// "None" for a reply without a kind, otherwise "Some({Variant}({message}))"
// with the variant one of Reset, Step, Render, Close, Configure, Error and
// the message rendered field by field.
#pragma once

#include <string>

#include "wire/env_pb.h"
#include "wire/reply_kind_debug.h"

namespace tavrel::env {

// The rendering described above; never longer than the frame plus
// wire::kReplyKindDebugLimit and the size note.
std::string reply_kind_debug(const wire::env_pb::JoinResponse& reply);

}  // namespace tavrel::env
