// Role registry: the twenty standard roles, with their width rules and
// descriptions.
//
// Roles are matched by exact text (case-sensitive, no trimming, never by
// prefix). Roles outside the table are allowed; "x/" opens the namespace of
// non-standard ones. The table is constant and iterable in its stored order,
// so role constants elsewhere are built from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavrel::adapters {

enum class RoleWidthKind : std::uint8_t { Fixed, Rotation, Free };

// Fixed(n): always n components; Rotation: the width follows the declared
// rotation encoding; Free: any width.
struct RoleWidth {
  RoleWidthKind kind = RoleWidthKind::Free;
  std::uint32_t fixed = 0;  // n for Fixed, else 0

  friend bool operator==(const RoleWidth&, const RoleWidth&) = default;
};

struct RoleEntry {
  RoleWidth width;
  std::string_view name;
  std::string_view description;

  friend bool operator==(const RoleEntry&, const RoleEntry&) = default;
};

// The twenty entries in their stored order.
std::span<const RoleEntry> role_registry();

// True when `role` is one of the twenty names exactly.
bool role_in_registry(std::string_view role);

// In the registry, or at least two bytes long and starting with "x/".
bool is_known_role(std::string_view role);

// The entry of a registered role; nullopt otherwise (every "x/" role too).
std::optional<RoleEntry> role_registry_entry(std::string_view role);

}  // namespace tavrel::adapters
