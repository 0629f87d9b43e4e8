// AccountHome: a throw-away home for the account-state tests. HOME,
// XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh temporary directory
// for the test's life and are restored afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::cli::testing {

// Member order in a fixture matters: the variables change in the constructor and come back in the
// destructor, so whatever reads HOME or the XDG paths must run between the two. The environment
// belongs to the whole process, so two of these must be destroyed in reverse order of their
// making.
class AccountHome {
 public:
  AccountHome() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string, which
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-account-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern) : std::filesystem::path();
    save_and_set("HOME", root_ / "home");
    save_and_set("XDG_CONFIG_HOME", root_ / "config");
    save_and_set("XDG_DATA_HOME", root_ / "data");
  }
  // A copy would restore the variables and delete the directory a second time.
  AccountHome(const AccountHome&) = delete;
  AccountHome& operator=(const AccountHome&) = delete;
  ~AccountHome() {
    for (auto& [name, value] : saved_) {
      // A variable that was unset before is unset again, not left as an empty string.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_file() const { return root_ / "config" / "tavrel" / "config.toml"; }
  std::filesystem::path credentials_file() const { return root_ / "data" / "tavrel" / "credentials.json"; }

  // A file that is missing or cannot be opened reads as an empty string.
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void write_file(const std::filesystem::path& path, const std::string& text) {
    // Lets a test write config.toml before anything has made its directory.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  void save_and_set(const std::string& name, const std::filesystem::path& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrel::cli::testing
