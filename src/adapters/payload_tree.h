// The model input tree under construction: placing each input's payload at
// its input path, and finding the node of an input again afterwards.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "adapters/adapter_plan.h"
#include "adapters/adapter_value.h"
#include "adapters/node_path.h"

namespace tavrel::adapters {

// Puts `payload` at `input_path` in `tree` (unset until the first input is
// placed). The empty path makes the payload the whole tree. Otherwise an
// unset tree starts as an empty List or Map after the first segment, and
// the walk creates what is missing: an index past a List's end extends it,
// the elements before the index becoming empty Maps (holes for inputs that
// were skipped); a missing key is inserted; a node the walk creates is a
// List or a Map after the next segment, while an existing node is kept. The
// node at the last segment is replaced. Fails with:
// - "two model inputs both target the root payload placement"
// - "payload placement conflict: expected a List to place index [{i}]"
// - "payload placement conflict: expected a Map to place key '{key}'"
// On failure the tree may hold the containers the walk created.
std::expected<void, std::string> place_payload(std::optional<Value>& tree, const NodePath& input_path,
                                               Value payload);

// The node of `input` in `model_input`, found by following its input path
// from the root (the empty path names the root). Fails, the whole path shown
// in its display form, with:
// - "payload path '{path}' expected a Dict at '{key}', got {kind word}" (or
//   "a Tuple at [{i}]")
// - "payload path '{path}' is missing key '{key}'"
// - "payload path '{path}' index [{i}] is out of range (len {n})"
std::expected<Value*, std::string> payload_node_at(Value& model_input, const StackedInput& input);

}  // namespace tavrel::adapters
