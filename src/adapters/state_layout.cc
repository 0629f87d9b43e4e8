// State layouts: field and list checks.
#include "adapters/state_layout.h"

#include <set>

#include "base/debug_quote.h"

namespace tavrel::adapters {

std::expected<StateField, std::string> check_state_field(FieldWire field) {
  if (field.dim == 0) return std::unexpected("state field dim must be >= 1, got " + std::to_string(field.dim));
  if (!field.role && (field.encoding || field.range)) {
    return std::unexpected(std::string("a role-less field (a skip) cannot carry an encoding or range"));
  }
  return StateField{std::move(field.role), field.dim, std::move(field.encoding), field.range};
}

std::expected<StateLayout, std::string> build_state_layout(std::vector<StateField> fields) {
  if (fields.empty()) return std::unexpected(std::string("a state layout needs at least one field"));
  // The views point into the strings of `fields`, which stays unchanged until the loop is done;
  // the set is not read after the move below.
  std::set<std::string_view> roles;
  for (const auto& f : fields) {
    // insert reports false for a role already seen. Skips stop at the first test and never enter
    // the set, so several may appear.
    if (f.role && !roles.insert(*f.role).second) {
      return std::unexpected("a state layout declares role " + base::debug_quote(*f.role) + " more than once");
    }
  }
  StateLayout layout;
  layout.fields_ = std::move(fields);
  return layout;
}

}  // namespace tavrel::adapters
