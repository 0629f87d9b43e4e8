// Environment sources: a gym id or a Hugging Face repository.
//
// A source text is "gym://{id}", a bare id, or
// "hf://org/repo[@revision][:suite[/task]]". Parsing validates every part, so
// what reaches `git` is a checked repository name and a checked revision. The
// resolved form pins a Hugging Face revision to a commit. Text forms are what
// a start reports; the JSON form enters the image digest; the slug names the
// image and the container.
#pragma once

#include "base/json_writer.h"
#include "sandbox/sandbox_error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrel::sandbox {

struct GymSource {
  std::string env_id;  // trimmed, never empty
  bool operator==(const GymSource&) const = default;
};

struct HfSource {
  std::string repo;  // "owner/repo", both names checked
  std::optional<std::string> revision;
  std::optional<std::string> suite;
  std::optional<std::string> task;  // only together with `suite`
  bool operator==(const HfSource&) const = default;
};

struct ResolvedHfSource {
  std::string repo;
  std::string resolved_revision;  // the commit the container runs
  std::optional<std::string> suite;
  std::optional<std::string> task;
  bool operator==(const ResolvedHfSource&) const = default;
};

using SandboxSource = std::variant<GymSource, HfSource>;
using ResolvedSandboxSource = std::variant<GymSource, ResolvedHfSource>;

// Parses a source text; failures are InvalidSource with the parser's
// message. Selector problems are reported before revision problems, and
// those before repository problems.
std::expected<SandboxSource, SandboxError> parse_sandbox_source(std::string_view text);

// The field rule for revision, suite and task: the trimmed text, or
// "{label} must not be empty", "{label} must not contain whitespace",
// "{label} must not start with '-'".
std::expected<std::string, std::string> check_source_field(std::string_view label, std::string_view text);

// The name rule for owner and repo: the field rule, then no "-" or "." at
// either end, no "--" or "..", only ASCII letters, digits, "-", "_", ".".
std::expected<void, std::string> check_hf_name(std::string_view label, std::string_view text);

// "gym://{id}", or "hf://{repo}[@{revision}][:{suite}][/{task}]".
std::string source_text(const SandboxSource& source);
// "gym://{id}", or "hf://{repo}@{commit}[:{suite}][/{task}]".
std::string source_text(const ResolvedSandboxSource& source);

// {"kind":"gym","env_id":…} or
// {"kind":"hf","repo":…,"resolved_revision":…,"suite":…|null,"task":…|null}.
void source_to_json(base::JsonWriter& out, const ResolvedSandboxSource& source);

// ASCII letters lower-cased, ASCII digits kept, every run of anything else
// one "-", no "-" at either end; "env" when nothing is left.
std::string slugify(std::string_view text);
// The slug of the env id, or of "{owner}-{repo}[-{suite}][-{task}]".
std::string source_slug(const ResolvedSandboxSource& source);

}  // namespace tavrel::sandbox
