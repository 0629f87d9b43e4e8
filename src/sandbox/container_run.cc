/*
 * Builds what the start of a sandbox container needs: the argument list for docker and the JSON
 * text that travels inside one of those arguments. Nothing here runs docker. The shorter
 * docker_run_args reads the namespace link of this process and hands over to the longer one, whose
 * result depends on its parameters alone.
 */
#include "sandbox/container_run.h"

#include "base/json_writer.h"
#include "sandbox/lossy_utf8.h"

#include <climits>
#include <unistd.h>

namespace tavrel::sandbox {

std::optional<std::string> owner_pid_namespace() {
  char target[PATH_MAX];
  // readlink adds no terminating null, so the view below takes its length from the returned count.
  const ssize_t n = ::readlink("/proc/self/ns/pid", target, sizeof target);
  if (n < 0) return std::nullopt;
  return decode_utf8_lossy(std::string_view(target, static_cast<std::size_t>(n)));
}

namespace {

// "{name}={value}", one argument of "--label".
std::string label_argument(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + 1 + value.size());
  out.append(name);
  out.push_back('=');
  out.append(value);
  return out;
}

}  // namespace

std::vector<std::string> docker_run_args(std::string_view name, std::string_view image, std::string_view payload,
                                         std::uint32_t owner_pid, const std::optional<std::string>& pid_namespace) {
  std::vector<std::string> args = {"run", "-d", "--cap-drop", "ALL", "--security-opt", "no-new-privileges"};
  args.push_back("--label");
  args.push_back(label_argument(kSandboxLabel, "1"));
  args.push_back("--label");
  args.push_back(label_argument(kOwnerPidLabel, std::to_string(owner_pid)));
  // Without a namespace the label is left out altogether, not set to an empty value, and the list
  // is two arguments shorter.
  if (pid_namespace) {
    args.push_back("--label");
    args.push_back(label_argument(kOwnerPidNamespaceLabel, *pid_namespace));
  }
  args.push_back("--env");
  args.push_back(label_argument("TAVREL_BOOTSTRAP_JSON", payload));
  args.push_back("--name");
  args.push_back(std::string(name));
  args.push_back("-p");
  args.push_back("127.0.0.1:0:" + std::to_string(kContainerPort));
  // docker run takes whatever follows the image as the container's command, so a new option has to
  // be pushed before this line.
  args.push_back(std::string(image));
  return args;
}

std::vector<std::string> docker_run_args(std::string_view name, std::string_view image, std::string_view payload,
                                         std::uint32_t owner_pid) {
  return docker_run_args(name, image, payload, owner_pid, owner_pid_namespace());
}

std::expected<std::string, DriverFailure> bootstrap_payload(const ResolvedSandboxSpec& spec) {
  // Null when the source is not a ResolvedHfSource. The else branches then call std::get for
  // GymSource, which would throw if the variant held a third kind.
  const auto* hf = std::get_if<ResolvedHfSource>(&spec.resolved_source);
  bool valid = true;
  for (const std::string& name : spec.imports) valid = valid && is_valid_utf8(name);
  if (hf != nullptr) {
    // An absent suite or task has no text to reject and passes the check.
    valid = valid && is_valid_utf8(hf->suite.value_or("")) && is_valid_utf8(hf->task.value_or(""));
  } else {
    valid = valid && is_valid_utf8(std::get<GymSource>(spec.resolved_source).env_id);
  }
  if (!valid) {
    return std::unexpected(
        DriverFailure("failed to serialize sandbox bootstrap payload").caused_by("text is not valid UTF-8"));
  }

  // Keys come out in the order of these calls, and the tests compare the payload byte for byte, so
  // moving a key changes the result.
  base::JsonWriter out;
  out.begin_object();
  out.key("spec");
  out.begin_object();
  out.key("kind");
  if (hf != nullptr) {
    out.string("hf");
    out.key("source_subdir");
    out.string("source");
    out.key("suite");
    // The key is written even without a value, so the payload has the same keys for each Hugging
    // Face source.
    hf->suite ? out.string(*hf->suite) : out.null();
    out.key("task");
    hf->task ? out.string(*hf->task) : out.null();
  } else {
    out.string("gym");
    out.key("env_id");
    out.string(std::get<GymSource>(spec.resolved_source).env_id);
  }
  out.key("imports");
  out.begin_array();
  for (const std::string& name : spec.imports) out.string(name);
  out.end_array();
  out.key("kwargs");
  // Goes in as nested JSON, not as a quoted string.
  out.value(spec.kwargs);
  out.key("num_envs");
  out.unsigned_integer(spec.num_envs);
  out.key("vectorization_mode");
  out.string(vectorization_mode_text(spec.vectorization_mode));
  out.end_object();
  out.end_object();
  return out.text();
}

}  // namespace tavrel::sandbox
