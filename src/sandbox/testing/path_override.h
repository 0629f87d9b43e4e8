// Puts directories of stub programs first on PATH for one test, and puts
// the old PATH back afterwards. Tests run one at a time in their process,
// so changing the environment here races with nothing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tavrel::sandbox::testing {

class PathOverride {
 public:
  // PATH becomes `dir` alone when `keep_rest` is false, else `dir` first.
  explicit PathOverride(const std::filesystem::path& dir, bool keep_rest = true) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    std::string value = dir.string();
    if (keep_rest && old_) value += ":" + *old_;
    ::setenv("PATH", value.c_str(), 1);
  }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;
  ~PathOverride() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Writes an executable script at `path`.
inline void write_script(const std::filesystem::path& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

// Reads a whole file, or "" when it is missing.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tavrel::sandbox::testing
