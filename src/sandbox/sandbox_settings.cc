/*
 * Settles the base image, the build memory and the package selection, and builds the default
 * package requirement. Each setting looks at its option first and reads the environment only when
 * that option is absent. Blank variables drop out in counting_variable for the base image and the
 * package, and after the trim for the build memory. Nothing is cached, so a changed environment
 * shows at the next call.
 */
#include "sandbox/sandbox_settings.h"

#include "base/unicode_trim.h"
#include "base/version.h"
#include "sandbox/lossy_utf8.h"

#include <cstdlib>

namespace tavrel::sandbox {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // The null test has to come first: it keeps an unset variable's null pointer away from
  // is_valid_utf8.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  // Copied at once, because a later change of the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

std::optional<std::string> counting_variable(std::string_view name) {
  auto value = unicode_variable(name);
  if (value && is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace

bool is_blank(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

std::string base_image_setting(const SandboxOptions& options) {
  if (options.base_image) return is_blank(*options.base_image) ? std::string(kDefaultBaseImage) : *options.base_image;
  if (auto value = counting_variable(kBaseImageVariable)) return std::move(*value);
  return std::string(kDefaultBaseImage);
}

std::optional<std::string> build_memory_setting(const SandboxOptions& options) {
  // A present option is chosen even when blank; it then ends as nullopt below and the variable
  // stays unread.
  std::optional<std::string> chosen = options.build_memory ? options.build_memory : unicode_variable(kBuildMemoryVariable);
  if (!chosen) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(*chosen);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string package_selection_setting(const SandboxOptions& options) {
  if (options.tavrel_package) return *options.tavrel_package;
  if (auto value = counting_variable(kTavrelPackageVariable)) return std::move(*value);
  return package_requirement();
}

std::string python_package_version(std::string_view version) {
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"-alpha.", "a"}, {"-beta.", "b"}, {"-rc.", "rc"}};
  for (const auto& [separator, letter] : kForms) {
    const auto at = version.find(separator);
    if (at == std::string_view::npos) continue;
    // For "0.1.0-rc.8" the separator is found at 5: "0.1.0" is kept, "rc" added, and the rest
    // resumes at 5 + 4 with "8".
    std::string out(version.substr(0, at));
    out += letter;
    out += version.substr(at + separator.size());
    return out;
  }
  return std::string(version);
}

std::string package_requirement() { return "tavrel==" + python_package_version(base::kVersion); }

}  // namespace tavrel::sandbox
