// The JSON `docker inspect` prints for containers, for the stub `docker`'s
// answers: id, state and labels of each container, nothing else.
#pragma once

#include "base/json_value.h"
#include "base/json_writer.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::sandbox::testing {

struct InspectedFixture {
  std::string id;
  std::string status = "running";
  // Nothing: "Labels": null, as for a container without any.
  std::optional<std::vector<std::pair<std::string, std::string>>> labels = {};
};

// The labels of a container a sandbox start made for `owner_pid`.
inline std::vector<std::pair<std::string, std::string>> sandbox_labels(std::string owner_pid = "",
                                                                       std::string owner_ns = "") {
  std::vector<std::pair<std::string, std::string>> labels = {{"tavrel.sandbox", "1"}};
  if (!owner_pid.empty()) labels.emplace_back("tavrel.sandbox.owner-pid", std::move(owner_pid));
  if (!owner_ns.empty()) labels.emplace_back("tavrel.sandbox.owner-pid-ns", std::move(owner_ns));
  return labels;
}

inline std::string inspect_json(const std::vector<InspectedFixture>& containers) {
  base::JsonValue::Array elements;
  for (const InspectedFixture& c : containers) {
    base::JsonValue labels;
    if (c.labels) {
      std::vector<base::JsonMember> members;
      for (const auto& [name, value] : *c.labels) members.push_back({name, base::JsonValue::string(value)});
      labels = base::JsonValue::object(std::move(members));
    }
    elements.push_back(base::JsonValue::object({
        {"Id", base::JsonValue::string(c.id)},
        {"State", base::JsonValue::object({{"Status", base::JsonValue::string(c.status)}})},
        {"Config", base::JsonValue::object({{"Labels", std::move(labels)}})},
    }));
  }
  return base::write_json(base::JsonValue::array(std::move(elements))) + "\n";
}

// One sandbox container as `docker inspect` prints it.
inline std::string sandbox_inspect_json(const std::string& id, const std::string& status = "running") {
  return inspect_json({{id, status, sandbox_labels()}});
}

}  // namespace tavrel::sandbox::testing
