// Version texts of this build, shared by the module, the handshake and the CLI.
#pragma once

#include <string_view>

namespace tavrel::base {

inline constexpr std::string_view kVersion = "0.1.0-rc.8";
inline constexpr std::string_view kBuild = "2026.06-0.1.0-rc.8";

}  // namespace tavrel::base
