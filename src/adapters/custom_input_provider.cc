/*
 * Answers each custom input with success holding an empty optional, never an error.
 */
#include "adapters/custom_input_provider.h"

namespace tavrel::adapters {

std::expected<std::optional<Value>, std::string> NoCustomInputProvider::provide(
    std::string_view, std::string_view, const ObservationMap&) const {
  return std::optional<Value>{};
}

}  // namespace tavrel::adapters
