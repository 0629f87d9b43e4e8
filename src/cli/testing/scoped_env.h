// ScopedEnv: environment variables set or unset for one test and restored
// afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::cli::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // Sets `name`, or unsets it for a nullopt value.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrel::cli::testing
