// State layouts: the validated fields of a split observation.
//
// A split observation leaf cuts one state vector into named fields in
// document order. Each field is checked as it is read (`check_state_field`)
// and the list as a whole once it is complete (`build_state_layout`), so a bad
// field anywhere is reported before a fault of the list. A field without a
// role is a skip: it occupies its slots and carries nothing else.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "adapters/encoding_preference.h"
#include "adapters/spec_numbers.h"

namespace tavrel::adapters {

// One field as the document gives it.
struct FieldWire {
  std::optional<std::string> role;
  SpecCount dim = 0;
  std::optional<EncodingPreference> encoding;
  std::optional<SpecRange> range;

  friend bool operator==(const FieldWire&, const FieldWire&) = default;
};

// A checked field: dim >= 1, and a skip carries neither encoding nor range.
struct StateField {
  std::optional<std::string> role;
  SpecCount dim = 1;
  std::optional<EncodingPreference> encoding;
  std::optional<SpecRange> range;

  bool is_skip() const { return !role.has_value(); }

  friend bool operator==(const StateField&, const StateField&) = default;
};

// Never empty; no role given to two fields (skips may repeat).
class StateLayout {
 public:
  const std::vector<StateField>& fields() const { return fields_; }

  friend bool operator==(const StateLayout&, const StateLayout&) = default;

 private:
  friend std::expected<StateLayout, std::string> build_state_layout(std::vector<StateField> fields);
  std::vector<StateField> fields_;
};

// "state field dim must be >= 1, got {dim}", then "a role-less field (a skip)
// cannot carry an encoding or range".
std::expected<StateField, std::string> check_state_field(FieldWire field);

// "a state layout needs at least one field", then "a state layout declares
// role {role} more than once" (the role debug-quoted).
std::expected<StateLayout, std::string> build_state_layout(std::vector<StateField> fields);

}  // namespace tavrel::adapters
