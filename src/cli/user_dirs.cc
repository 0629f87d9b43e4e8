/*
 * Answers each lookup from the environment first; home_dir alone goes on to the passwd database.
 * The two XDG lookups differ just in the variable and subpath they hand to home_or_xdg. Nothing is
 * cached, created or checked for existence, so a returned path may name no directory yet.
 */
#include "cli/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tavrel::cli {

namespace {

std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_or_xdg(const char* variable, const char* below_home) {
  if (auto dir = absolute_env_dir(variable)) return dir;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / below_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and the fixed size then stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into buffer, so the path copies it before buffer is freed.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> user_config_dir() { return home_or_xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> local_data_dir() { return home_or_xdg("XDG_DATA_HOME", ".local/share"); }

}  // namespace tavrel::cli
