// Credentials: the two tokens a sign-in leaves for one profile.
//
// They are secrets: nothing prints, logs or formats them into an error text.
#pragma once

#include <string>

namespace tavrel::cli {

struct Credentials {
  std::string access_token;
  std::string refresh_token;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

}  // namespace tavrel::cli
