/*
 * Turns a parsed source and its options into a ResolvedSandboxSpec, and derives the digest and the
 * image tag from the result. resolve_sandbox_spec works in stages and returns at the first
 * failure, so their order decides which error a caller sees when several things are wrong. The
 * policy and num_envs checks come before the revision is resolved against the hub. The digest is
 * taken from the settled local values just before these are moved into the result.
 */
#include "sandbox/sandbox_spec.h"

#include "sandbox/field_check.h"
#include "sandbox/hf_revision.h"
#include "base/json_writer.h"
#include "sandbox/sandbox_settings.h"
#include "sandbox/sha256.h"

namespace tavrel::sandbox {
namespace {

SandboxError error_of(SandboxErrorKind kind, std::string detail) { return SandboxError{kind, std::move(detail)}; }

// Keeps the order given, so the same packages listed in another order yield another digest.
void string_array(base::JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& t : texts) out.string(t);
  out.end_array();
}

// The trust and pinning rules of a Hugging Face source.
std::expected<void, SandboxError> check_hf_policy(const HfSource& hf, const SandboxOptions& options) {
  // Comes first and stands alone: allow_unpinned_hf does not lift the need for trust_remote_code.
  if (!options.trust_remote_code) {
    return std::unexpected(error_of(SandboxErrorKind::HfPolicy,
                                    "hf:// sandbox sources execute remote code from env.py and requirements.txt; "
                                    "pass trust_remote_code=True only for sources you trust"));
  }
  // Lets a branch, a tag or no revision at all through; the caller still resolves it to a commit
  // before hashing.
  if (options.allow_unpinned_hf) return {};
  // Must stay ahead of the SHA test, which dereferences the revision.
  if (!hf.revision) {
    return std::unexpected(error_of(SandboxErrorKind::HfPolicy,
                                    "hf:// sandbox sources must pin a full 40-character git SHA by default; "
                                    "pass allow_unpinned_hf=True to opt into branch/tag resolution"));
  }
  if (!is_full_commit_sha(*hf.revision)) {
    return std::unexpected(error_of(SandboxErrorKind::HfPolicy,
                                    "hf:// sandbox revision must be a full 40-character git SHA by default; "
                                    "pass allow_unpinned_hf=True to opt into branch/tag resolution"));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> image_spec_json(const SandboxImageSpec& spec) {
  base::JsonWriter out;
  out.begin_object();
  out.key("schema_version");
  // Part of the hashed text, so raising the version gives every specification a new digest.
  out.unsigned_integer(spec.schema_version);
  out.key("source");
  source_to_json(out, spec.source);
  out.key("base_image");
  out.string(spec.base_image);
  out.key("tavrel_package");
  // The one step here that can report an error; the partly written text is then dropped with the
  // local writer.
  if (auto written = package_to_json(out, spec.tavrel_package); !written) return std::unexpected(written.error());
  out.key("packages");
  string_array(out, spec.packages);
  out.key("imports");
  string_array(out, spec.imports);
  out.end_object();
  return out.text();
}

std::expected<std::string, std::string> spec_digest(const SandboxImageSpec& spec) {
  auto text = image_spec_json(spec);
  if (!text) return std::unexpected(text.error());
  return sha256_hex(*text);
}

std::string image_tag(const ResolvedSandboxSpec& spec) {
  // Different sources can share a slug, as the ids "a-b" and "a_b" do. The source is also hashed,
  // so the digest digits after the colon tell such images apart.
  return "tavrel-sandbox-" + source_slug(spec.resolved_source) + ":" + spec.image_digest.substr(0, 12);
}

std::expected<ResolvedSandboxSpec, SandboxError> resolve_sandbox_spec(SandboxSource source, SandboxOptions options,
                                                                      std::string_view hub_url) {
  std::optional<std::string> build_memory = build_memory_setting(options);

  auto base_image = check_field("base_image", base_image_setting(options));
  if (!base_image) return std::unexpected(error_of(SandboxErrorKind::InvalidOption, base_image.error()));
  // `FROM --platform=…` or `FROM --help`: the word would be a flag of the
  // Dockerfile instruction, not an image.
  if (auto refused = option_like_refusal("base_image", *base_image)) {
    return std::unexpected(error_of(SandboxErrorKind::InvalidOption, std::move(*refused)));
  }

  auto selection = check_field("tavrel_package", package_selection_setting(options));
  // Selection failures carry the WheelResolution kind, as opposed to InvalidOption for the other
  // texts.
  if (!selection) return std::unexpected(error_of(SandboxErrorKind::WheelResolution, selection.error()));
  if (auto refused = option_like_refusal("tavrel_package", *selection)) {
    return std::unexpected(error_of(SandboxErrorKind::WheelResolution, std::move(*refused)));
  }
  // Takes the base image as well, so that has to be settled and checked beforehand.
  auto package = resolve_package(*selection, *base_image);
  if (!package) return std::unexpected(package.error());

  auto packages = check_field_list("packages", options.packages);
  if (!packages) return std::unexpected(error_of(SandboxErrorKind::InvalidOption, packages.error()));
  // Within the loop `package` is one list entry and hides the resolved package of the same name.
  for (const std::string& package : *packages) {
    if (auto refused = option_like_refusal("packages", package)) {
      return std::unexpected(error_of(SandboxErrorKind::InvalidOption, std::move(*refused)));
    }
  }
  auto imports = check_field_list("imports", options.imports);
  if (!imports) return std::unexpected(error_of(SandboxErrorKind::InvalidOption, imports.error()));

  // Points into `source`, so it may be used only until `source` is moved into the result.
  const auto* hf = std::get_if<HfSource>(&source);
  if (hf != nullptr) {
    if (auto allowed = check_hf_policy(*hf, options); !allowed) return std::unexpected(allowed.error());
  }
  if (options.num_envs < 1) {
    return std::unexpected(error_of(SandboxErrorKind::InvalidOption, "num_envs must be at least 1"));
  }

  // A starting value only; both branches below replace it.
  ResolvedSandboxSource resolved = GymSource{};
  if (hf == nullptr) {
    resolved = std::get<GymSource>(source);
  } else {
    auto commit = resolve_hf_revision(*hf, hub_url);
    if (!commit) return std::unexpected(error_of(SandboxErrorKind::HfResolve, commit.error()));
    // The parts are copied, not moved, because `source` is still to be returned whole as
    // requested_source.
    resolved = ResolvedHfSource{hf->repo, std::move(*commit), hf->suite, hf->task};
  }

  // SandboxImageSpec only borrows these values, so the digest must be computed before the moves
  // below empty them. The leading 1 is the schema version and has to agree with the one set in the
  // result.
  auto digest = spec_digest(SandboxImageSpec{1, resolved, *base_image, *package, *packages, *imports});
  if (!digest) return std::unexpected(error_of(SandboxErrorKind::InvalidOption, digest.error()));

  // Designated initializers must follow the member order of ResolvedSandboxSpec. Moving kwargs
  // leaves the other members of `options` readable for the lines after it.
  return ResolvedSandboxSpec{
      .base_image = std::move(*base_image),
      .packages = std::move(*packages),
      .imports = std::move(*imports),
      .image_digest = std::move(*digest),
      .requested_source = std::move(source),
      .resolved_source = std::move(resolved),
      .tavrel_package = std::move(*package),
      .build_memory = std::move(build_memory),
      .kwargs = std::move(options.kwargs),
      .num_envs = options.num_envs,
      .schema_version = 1,
      .vectorization_mode = options.vectorization_mode,
  };
}

}  // namespace tavrel::sandbox
