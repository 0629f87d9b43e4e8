// The sandbox settings that an option, an environment variable or a default
// decides, read afresh at each call.
//
// TAVREL_SANDBOX_BASE_IMAGE and TAVREL_SANDBOX_TAVREL_PACKAGE count only
// when set to valid UTF-8 that is not blank; TAVREL_SANDBOX_BUILD_MEMORY
// counts when set to valid UTF-8. A present option always wins over its
// variable, even when blank.
#pragma once

#include "sandbox/sandbox_options.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

inline constexpr std::string_view kDefaultBaseImage = "python:3.11-slim";
inline constexpr std::string_view kBaseImageVariable = "TAVREL_SANDBOX_BASE_IMAGE";
inline constexpr std::string_view kBuildMemoryVariable = "TAVREL_SANDBOX_BUILD_MEMORY";
inline constexpr std::string_view kTavrelPackageVariable = "TAVREL_SANDBOX_TAVREL_PACKAGE";

// True when `text` is empty or Unicode whitespace only.
bool is_blank(std::string_view text);

// The option unless blank (then the default, the variable unread); without
// the option the variable when it counts, else the default. Untrimmed.
std::string base_image_setting(const SandboxOptions& options);

// The option if present, else the variable; trimmed, absent when empty.
std::optional<std::string> build_memory_setting(const SandboxOptions& options);

// The option if present (even blank), else the variable when it counts,
// else package_requirement(). Untrimmed.
std::string package_selection_setting(const SandboxOptions& options);

// "tavrel=={version}" with this module's version in Python's pre-release
// form: "0.1.0-rc.8" gives "tavrel==0.1.0rc8".
std::string package_requirement();

// The same rewriting for any version text ("-alpha." → "a", "-beta." → "b",
// "-rc." → "rc", the first of them that occurs, in that order).
std::string python_package_version(std::string_view version);

}  // namespace tavrel::sandbox
