// What `docker inspect` says of containers, read from its JSON output.
//
// Labels are outside input: anyone who can run a container on the engine
// picks them, and a label value may hold any character, line feeds and the
// separators of a text template included. They are therefore only ever read
// as the strings of the engine's JSON document, each belonging to the
// container object it sits in.
#pragma once

#include "sandbox/driver_failure.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::sandbox {

struct InspectedContainer {
  std::string id;      // the full id, as the engine gives it
  std::string status;  // "running", "exited", …; may be empty when the engine gave none
  std::vector<std::pair<std::string, std::string>> labels;  // ascending by name

  // The value of label `name`, or nothing when the container has none.
  std::optional<std::string_view> label(std::string_view name) const;
  // Whether the container itself carries tavrel.sandbox=1.
  bool is_sandbox() const;

  bool operator==(const InspectedContainer&) const = default;
};

// The containers of a `docker inspect` JSON array. An element without a
// string "Id" fails the whole document, as do labels that are not strings.
// Failure: "docker inspect gave unreadable output" with the reader's error
// as cause.
std::expected<std::vector<InspectedContainer>, DriverFailure> parse_container_inspection(std::string_view json);

// `docker container inspect` of `ids` (at least one); the containers
// the engine no longer knows are left out. Failures: "failed to inspect
// docker container" (cannot start), "docker inspect failed: {stderr}", and
// those of parse_container_inspection.
std::expected<std::vector<InspectedContainer>, DriverFailure> inspect_containers(const std::vector<std::string>& ids);

// One container; nothing when the engine does not know it.
std::expected<std::optional<InspectedContainer>, DriverFailure> inspect_container(std::string_view id);

}  // namespace tavrel::sandbox
