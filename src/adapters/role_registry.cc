// Role registry: the constant table.
#include "adapters/role_registry.h"

#include <array>

namespace tavrel::adapters {
namespace {

constexpr RoleWidth kFreeWidth{RoleWidthKind::Free, 0};
constexpr RoleWidth kRotationWidth{RoleWidthKind::Rotation, 0};
constexpr RoleWidth kFixed3Width{RoleWidthKind::Fixed, 3};

// The order is visible to callers through role_registry(), and the tests pin some positions, such
// as index 7 for image/wrist. Names must stay unique, because the lookup returns the first match.
// Keep the array size in step with the rows: a surplus row does not compile, but a missing one
// leaves a value-initialized entry whose empty name would make "" a registered role.
constexpr std::array<RoleEntry, 20> kRoleTable = {{
    {kFreeWidth, "image/primary", "primary camera frame"},
    {kFreeWidth, "image/secondary", "secondary camera frame"},
    {kFreeWidth, "text/instruction", "natural-language task instruction"},
    {kFreeWidth, "proprio/joint_pos", "joint positions (DoF varies by embodiment)"},
    {kFreeWidth, "proprio/joint_vel", "joint velocities (DoF varies by embodiment)"},
    {kFreeWidth, "action/joint_pos", "commanded joint positions (DoF varies by embodiment)"},
    {kFreeWidth, "action/joint_vel", "commanded joint velocities (DoF varies by embodiment)"},
    {kFreeWidth, "image/wrist", "wrist camera frame"},
    {kFixed3Width, "proprio/eef_pos", "end-effector Cartesian position"},
    {kRotationWidth, "proprio/eef_rot", "end-effector rotation"},
    {kFreeWidth, "proprio/gripper", "gripper width (finger count varies)"},
    {kFixed3Width, "proprio/eef_pos_2", "second-arm end-effector position"},
    {kRotationWidth, "proprio/eef_rot_2", "second-arm end-effector rotation"},
    {kFreeWidth, "proprio/gripper_2", "second-arm gripper width"},
    {kFixed3Width, "action/delta_eef_pos", "Cartesian end-effector position delta"},
    {kRotationWidth, "action/delta_eef_rot", "end-effector rotation delta"},
    {kFreeWidth, "action/gripper", "gripper command"},
    {kFixed3Width, "action/delta_eef_pos_2", "second-arm Cartesian position delta"},
    {kRotationWidth, "action/delta_eef_rot_2", "second-arm rotation delta"},
    {kFreeWidth, "action/gripper_2", "second-arm gripper command"},
}};

}  // namespace

// The table has static storage, so the span and the string views inside it stay valid for the
// whole program.
std::span<const RoleEntry> role_registry() { return kRoleTable; }

// Linear scan comparing whole strings. The returned copy's views point at the table's literals, so
// it may outlive `role`.
std::optional<RoleEntry> role_registry_entry(std::string_view role) {
  for (const auto& e : kRoleTable) {
    if (e.name == role) return e;
  }
  return std::nullopt;
}

bool role_in_registry(std::string_view role) { return role_registry_entry(role).has_value(); }

bool is_known_role(std::string_view role) {
  // The bare prefix "x/" already counts as known, while "x" and "X/thing" do not.
  return role_in_registry(role) || (role.size() >= 2 && role.starts_with("x/"));
}

}  // namespace tavrel::adapters
