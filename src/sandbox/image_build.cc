/*
 * Turns a resolved sandbox specification into the id of a Docker image. When the tag already names
 * an image, that id is returned at once; otherwise a temporary context is filled, Docker builds it
 * under the tag, and a second inspection reads the id back. The steps share the context directory:
 * the wheel goes under packages, the repository under source and the Dockerfile at the top, and
 * Docker runs with that directory as its working directory. The first step that fails ends the
 * build.
 */
#include "sandbox/image_build.h"

#include "sandbox/field_check.h"

#include "sandbox/build_memory.h"
#include "sandbox/buildx_builder.h"
#include "sandbox/docker_command.h"
#include "sandbox/docker_image.h"
#include "sandbox/dockerfile.h"
#include "sandbox/hf_fetch.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tavrel::sandbox {
namespace {

namespace fs = std::filesystem;

// The build context directory; removed, with everything in it, when the
// build returns, whichever way. Removal errors are ignored.
class BuildContext {
 public:
  BuildContext() = default;
  // One object owns one directory; a copy would remove it while the other still used it.
  BuildContext(const BuildContext&) = delete;
  BuildContext& operator=(const BuildContext&) = delete;
  ~BuildContext() {
    std::error_code ec;
    // The path is empty until create() succeeds, so there is nothing to remove before that. The
    // error_code overload reports file-system errors without throwing, and an exception leaving a
    // destructor would end the program.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }

  // Makes a new uniquely named directory; the error text when it cannot.
  std::expected<void, std::string> create() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    // mkdtemp overwrites the six X characters in place, so they must come last and the string must
    // be writable.
    std::string pattern = (temp / "tavrel-sandbox-build-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::generic_category().message(errno));
    // Set only after success, so the destructor cannot remove a directory that this object did not
    // make.
    path_ = pattern;
    return {};
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Puts the wheel into the context under its own file name, since an installer reads the version
// and platform from that name. A path such as "/wheels/" has an empty filename() and is refused.
// The context directory must exist, because create_directory makes one level only.
std::expected<void, DriverFailure> copy_wheel(const WheelPackage& wheel, const fs::path& context) {
  const fs::path name = wheel.source_path.filename();
  if (name.empty()) return std::unexpected(DriverFailure("Tavrel wheel path must have a filename"));
  std::error_code ec;
  const fs::path packages = context / "packages";
  fs::create_directory(packages, ec);
  if (ec) return std::unexpected(DriverFailure("failed to create sandbox package build context").caused_by(ec.message()));
  fs::copy_file(wheel.source_path, packages / name, ec);
  if (ec) {
    return std::unexpected(
        DriverFailure("failed to copy Tavrel wheel " + wheel.source_path.string()).caused_by(ec.message()));
  }
  return {};
}

std::expected<void, DriverFailure> write_dockerfile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Buffered bytes may reach the disk only here, so the stream is tested after closing. A failed
  // open also ends in that test, as the stream then stays in its failed state.
  out.close();
  if (!out) return std::unexpected(DriverFailure("failed to write generated Dockerfile").caused_by("write failed"));
  return {};
}

// The refusal of the first value of the Dockerfile that holds a control
// character.
std::optional<std::string> dockerfile_value_refusal(const ResolvedSandboxSpec& spec) {
  if (auto refused = control_character_refusal("base_image", spec.base_image)) return refused;
  // A package that is not a pip requirement must be a wheel, or std::get would throw. The wheel's
  // install path is checked and not its source path, which stays on the host.
  if (const auto* pip = std::get_if<PipPackage>(&spec.tavrel_package)) {
    if (auto refused = control_character_refusal("tavrel_package", pip->spec)) return refused;
  } else if (auto refused = control_character_refusal("Tavrel wheel install path",
                                                      std::get<WheelPackage>(spec.tavrel_package).install_path)) {
    return refused;
  }
  for (const std::string& package : spec.packages) {
    if (auto refused = control_character_refusal("packages", package)) return refused;
  }
  return std::nullopt;
}

// Runs the build in `context`, plainly or on a bounded builder.
std::expected<ChildOutput, DriverFailure> run_build(const std::string& tag, const std::optional<std::string>& memory,
                                                    const fs::path& context) {
  // An error from here means that docker could not be run. A build that ran and failed comes back
  // as output, and the caller looks at its status.
  if (!memory) {
    auto run = run_docker({"build", "-t", tag, "."}, context, kDockerBuildTimeLimit);
    if (!run) return std::unexpected(start_failure("failed to invoke docker build", run.error()));
    return std::move(*run);
  }
  auto builder = ensure_build_builder(*memory);
  if (!builder) return std::unexpected(std::move(builder.error()));
  // A builder in a container of its own keeps its result to itself; --load brings the image into
  // the local store, where the inspection after the build looks for it.
  auto run = run_docker({"buildx", "build", "--builder", *builder, "--load", "-t", tag, "."}, context,
                        kDockerBuildTimeLimit);
  if (!run) return std::unexpected(start_failure("failed to invoke docker buildx build", run.error()));
  return std::move(*run);
}

}  // namespace

std::expected<std::string, DriverFailure> build_sandbox_image(const ResolvedSandboxSpec& spec,
                                                              std::string_view hub_url) {
  const std::string tag = image_tag(spec);
  // Two layers: the outer one fails when docker cannot answer, the inner one is empty when no
  // image has the tag. Only the empty case goes on to build.
  auto existing = inspect_image_id(tag);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  BuildContext context;
  if (auto made = context.create(); !made) {
    return std::unexpected(DriverFailure("failed to create sandbox build context").caused_by(made.error()));
  }
  if (const auto* wheel = std::get_if<WheelPackage>(&spec.tavrel_package)) {
    if (auto copied = copy_wheel(*wheel, context.path()); !copied) return std::unexpected(std::move(copied.error()));
  }
  if (const auto* resolved = std::get_if<ResolvedHfSource>(&spec.resolved_source)) {
    const auto* requested = std::get_if<HfSource>(&spec.requested_source);
    if (requested == nullptr) return std::unexpected(DriverFailure("resolved HF source did not match requested source"));
    // The commit comes from the resolved form, so a branch that has moved since then does not
    // change what is built under this tag.
    auto fetched = fetch_hf_source(*requested, resolved->resolved_revision, context.path() / "source", hub_url);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
  }
  // Stands before the general check so that line breaks get this message of their own.
  if (spec.base_image.find_first_of("\n\r") != std::string::npos) {
    return std::unexpected(DriverFailure("base_image must not contain newlines"));
  }
  // The last look before the Dockerfile is written: whatever way a value
  // came, none of those that become its lines may carry a control character.
  if (auto refused = dockerfile_value_refusal(spec)) return std::unexpected(DriverFailure(std::move(*refused)));
  if (auto written = write_dockerfile(context.path() / "Dockerfile", dockerfile_text(spec)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A malformed limit ends the build before any builder is made. A valid result may still be
  // empty, which selects the plain build.
  auto memory = build_memory_limit(spec.build_memory);
  if (!memory) return std::unexpected(std::move(memory.error()));

  auto build = run_build(tag, *memory, context.path());
  if (!build) return std::unexpected(std::move(build.error()));
  if (!build->status.success()) {
    return std::unexpected(DriverFailure("docker build failed:\n" + command_output_text(*build)));
  }
  // The id is read by tag and not out of the build's output, so both ways of building share this
  // step.
  auto built = inspect_image_id(tag);
  if (!built) return std::unexpected(std::move(built.error()));
  if (!*built) return std::unexpected(DriverFailure("docker build completed but image id was not found"));
  return std::move(**built);
}

}  // namespace tavrel::sandbox
