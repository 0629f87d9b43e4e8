// Where Hugging Face repositories are cloned from.
//
// Every function that runs `git` against the hub takes the hub's base
// address as a parameter, so tests point it at a directory of bare
// repositories ("file:///…"); products pass kHuggingFaceHubUrl.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::sandbox {

// The public hub's HTTPS base address.
inline constexpr std::string_view kHuggingFaceHubUrl = "https://huggingface.co";

// "{hub}/{repo}", the address every `git` command and message uses.
inline std::string hf_repo_url(std::string_view hub, std::string_view repo) {
  std::string url(hub);
  url += '/';
  url += repo;
  return url;
}

}  // namespace tavrel::sandbox
