/*
 * An empty `std::expected<void, ...>` means success, so both hooks report it without reading their
 * arguments.
 */
#include "adapters/encoding_hooks.h"

namespace tavrel::adapters {

std::expected<void, std::string> UnchangedEncodingHooks::apply_obs_encodings(Value&) const {
  return {};
}

std::expected<void, std::string> UnchangedEncodingHooks::apply_action_encodings(
    Value&, const spaces::SpaceSpec&) const {
  return {};
}

}  // namespace tavrel::adapters
