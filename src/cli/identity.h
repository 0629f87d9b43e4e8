// Identity: who a profile is signed in as, as stored in config.toml.
//
// Six texts, each possibly empty, in the order the file writes them.
#pragma once

#include <string>

namespace tavrel::cli {

struct Identity {
  std::string user_id;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string organization_id;
  std::string organization_name;

  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace tavrel::cli
