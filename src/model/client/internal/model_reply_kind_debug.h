// The diagnostic rendering of a model Join reply's kind, quoted in the WARN
// for a reply nobody waits for and in the "unexpected message" error of the
// typed requests: "None" for a reply without a kind, otherwise
// "Some({Variant}({message}))", the variant one of ResolveAdapter, Predict,
// ReleaseAdapter, Close, GroupedPredict, ResetAdapter, Error.
#pragma once

#include <string>

#include "wire/model_pb.h"

namespace tavrel::model {

// The message is cut past wire::kReplyKindDebugLimit bytes (a predict
// reply can carry megabytes of actions, and this text reaches users).
std::string model_reply_kind_debug(const wire::model_pb::JoinResponse& reply);

}  // namespace tavrel::model
