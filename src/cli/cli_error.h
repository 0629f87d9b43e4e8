// CliError: a command's failure as a chain of messages, outermost first.
//
// Every layer that adds meaning puts its phrase in front ("fetching identity:
// could not reach …: Connection refused"); the command line prints the chain
// joined by ": " after "Error:".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrel::cli {

struct CliError {
  // Outermost message first; never empty once built by `make`.
  std::vector<std::string> chain;

  static CliError make(std::string message) { return CliError{{std::move(message)}}; }
  // `cause`'s own text below a new outer phrase.
  static CliError with_context(std::string phrase, std::string cause) {
    return CliError{{std::move(phrase), std::move(cause)}};
  }

  // Puts `phrase` in front of the chain.
  CliError&& context(std::string phrase) && {
    chain.insert(chain.begin(), std::move(phrase));
    return std::move(*this);
  }

  // The chain joined by ": ".
  std::string display() const;

  friend bool operator==(const CliError&, const CliError&) = default;
};

}  // namespace tavrel::cli
