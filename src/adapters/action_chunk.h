// Action chunks: the output of a model that answers several steps at once,
// split into one action per step.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "adapters/adapter_value.h"

namespace tavrel::adapters {

// The steps of `output`: a tensor of rank 1 or more gives one step per index
// of its first axis (sharing its storage; "action chunk split failed:
// {tensor error}"), a List its elements in order, a Map one Map per step
// holding every member's step (each member split in turn, in key order; its
// error passed unchanged; "action chunk fields disagree on horizon: {earlier}
// vs {this member}" when the step counts differ; no members, no steps). A
// 0-dimensional tensor, a Text, Bytes or a Number is a single step.
std::expected<std::vector<Value>, std::string> split_action_chunk(Value output);

}  // namespace tavrel::adapters
