/*
 * Runs `docker container inspect` and turns its JSON into containers with an id, a status and
 * labels. The call for several ids judges the exit status and standard error, then hands standard
 * output to the parser, which builds one container for each array element; the call for a single
 * id wraps it. Ids the engine does not know are left out and are no failure, so the result can be
 * shorter than the list asked for. One malformed element fails the whole result.
 */
#include "sandbox/container_inspection.h"

#include "base/json_reader.h"
#include "base/json_value.h"
#include "sandbox/container_run.h"
#include "sandbox/docker_command.h"

namespace tavrel::sandbox {
namespace {

DriverFailure unreadable(std::string why) {
  return DriverFailure("docker inspect gave unreadable output").caused_by(std::move(why));
}

// Gives null when either level is missing or the value is not a string, so callers cannot tell
// these cases apart.
const std::string* string_at(const base::JsonValue& object, std::string_view outer, std::string_view inner) {
  const base::JsonValue* parent = object.find(outer);
  const base::JsonValue* value = parent != nullptr ? parent->find(inner) : nullptr;
  return value != nullptr ? value->if_string() : nullptr;
}

// Only a non-empty Id is required. A missing status leaves the field at its default, while labels
// of the wrong type are an error.
std::expected<InspectedContainer, DriverFailure> container_from(const base::JsonValue& element) {
  const base::JsonValue* id = element.find("Id");
  if (id == nullptr || id->if_string() == nullptr || id->if_string()->empty()) {
    return std::unexpected(unreadable("a container without an Id"));
  }
  InspectedContainer container;
  container.id = *id->if_string();
  if (const std::string* status = string_at(element, "State", "Status")) container.status = *status;
  const base::JsonValue* config = element.find("Config");
  const base::JsonValue* labels = config != nullptr ? config->find("Labels") : nullptr;
  // Absent and null both mean that the container has no labels; any other value that is not an
  // object is refused below.
  if (labels == nullptr || labels->is_null()) return container;
  if (labels->if_object() == nullptr) return std::unexpected(unreadable("labels that are not an object"));
  for (const base::JsonMember& member : *labels->if_object()) {
    if (member.value.if_string() == nullptr) return std::unexpected(unreadable("a label that is not a string"));
    container.labels.emplace_back(member.name, *member.value.if_string());
  }
  return container;
}

bool is_gone(std::string_view stderr_text) {
  return stderr_text.find("No such container") != std::string_view::npos ||
         stderr_text.find("No such object") != std::string_view::npos;
}

// Whether every line of the standard error reports an unknown container.
bool only_gone(std::string_view stderr_text) {
  // Stays false when there is no message at all, so a failed run with an empty standard error is
  // reported as a failure and not taken for a missing container.
  bool any = false;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    auto end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    const std::string_view line = stderr_text.substr(start, end - start);
    if (!line.empty()) {
      // One line of another kind is enough: an unknown container reported next to a connection
      // error still makes the run a failure.
      if (!is_gone(line)) return false;
      any = true;
    }
    // Steps over the newline. After a last line without one, this passes the end of the text and
    // stops the loop.
    start = end + 1;
  }
  return any;
}

}  // namespace

// The first match wins. The view points into this container's labels, so it must not outlive them.
std::optional<std::string_view> InspectedContainer::label(std::string_view name) const {
  for (const auto& [key, value] : labels) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// An absent label compares unequal to "1", as does any other text such as "true".
bool InspectedContainer::is_sandbox() const { return label(kSandboxLabel) == std::optional<std::string_view>("1"); }

std::expected<std::vector<InspectedContainer>, DriverFailure> parse_container_inspection(std::string_view json) {
  auto document = base::read_json(json);
  if (!document) return std::unexpected(unreadable(document.error().display()));
  const base::JsonValue::Array* elements = document->if_array();
  if (elements == nullptr) return std::unexpected(unreadable("not a JSON array"));
  std::vector<InspectedContainer> containers;
  for (const base::JsonValue& element : *elements) {
    auto container = container_from(element);
    if (!container) return std::unexpected(std::move(container.error()));
    containers.push_back(std::move(*container));
  }
  return containers;
}

std::expected<std::vector<InspectedContainer>, DriverFailure> inspect_containers(const std::vector<std::string>& ids) {
  std::vector<std::string> args = {"container", "inspect"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto run = run_docker(std::move(args));
  if (!run) return std::unexpected(start_failure("failed to inspect docker container", run.error()));
  const std::string err = run->stderr_text();
  // Of several ids, those the engine no longer knows are named on the
  // standard error while the others are still printed.
  if (!run->status.success() && !only_gone(err)) {
    return std::unexpected(DriverFailure("docker inspect failed: " + run->trimmed_stderr()));
  }
  const std::string out = run->stdout_text();
  // When every id is unknown there may be no output to parse, and blank text is not JSON. Only a
  // failed run gets this exception; blank output from a successful one goes to the parser.
  if (!run->status.success() && out.find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::vector<InspectedContainer>();
  }
  return parse_container_inspection(out);
}

// An empty optional means that the engine does not know the id; an error means that the question
// could not be answered.
std::expected<std::optional<InspectedContainer>, DriverFailure> inspect_container(std::string_view id) {
  auto found = inspect_containers({std::string(id)});
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::optional<InspectedContainer>();
  return std::optional<InspectedContainer>(std::move(found->front()));
}

}  // namespace tavrel::sandbox
