/*
 * Carries an environment source through resolving, reaping, building, running and waiting, and
 * turns a failure that ends the start into a SandboxError. Each step feeds the next: the
 * specification gives the image, the image a container id, the id a port, and the port the address
 * to probe. The coroutine hands its Docker work to the runtime's blocking pool one job at a time
 * and awaits each. Once a container id is known, the failure paths stop that container before they
 * return. The blocking entry point wraps the same coroutine in a runtime of its own.
 */
#include "sandbox/sandbox_start.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include <unistd.h>

#include "base/log.h"
#include "base/unicode_trim.h"
#include "sandbox/container_name.h"
#include "sandbox/container_removal.h"
#include "sandbox/container_run.h"
#include "sandbox/container_state.h"
#include "sandbox/docker_command.h"
#include "sandbox/image_build.h"
#include "sandbox/orphan_reaping.h"
#include "sandbox/readiness_diagnostics.h"
#include "sandbox/readiness_wait.h"
#include "sandbox/sandbox_spec.h"

namespace tavrel::sandbox {
namespace {

using StartResult = std::expected<StartedSandbox, SandboxError>;

// The kind names the step that failed. A missing docker program is not reported under it: the
// tests expect "docker command failed: docker CLI not found" whichever step met it.
SandboxError start_failed(const DriverFailure& failure, SandboxErrorKind kind) {
  return classify_docker_failure(failure, kind);
}

// What `docker run` gave: the container id, or the failure after the
// clean-up of a container that may have been made under the name.
std::expected<std::string, DriverFailure> run_sandbox_container(const std::string& name, const std::string& image,
                                                                const std::string& payload) {
  // The arguments also carry the id of this process.
  auto run = run_docker(docker_run_args(name, image, payload, static_cast<std::uint32_t>(::getpid())));
  if (!run) return std::unexpected(start_failure("failed to start docker container", run.error()));
  // Docker can create the container and still exit with an error, for instance when it cannot
  // start it. No id is at hand then, so the clean-up goes by name, and its result is dropped to
  // keep the output of `docker run` as the reported failure.
  if (!run->status.success()) {
    (void)remove_container(name);
    return std::unexpected(DriverFailure("docker run failed:\n" + command_output_text(*run)));
  }
  // Docker ends the id with a newline, so "cid-1\n" becomes "cid-1". It is returned as a string of
  // its own because the captured output ends with this function.
  return std::string(base::trim_unicode_whitespace(run->stdout_text()));
}

}  // namespace

std::optional<std::string> readiness_hint(const SandboxPackage& package) {
  // get_if gives null for any other alternative, so a wheel gets no hint.
  const auto* pip = std::get_if<PipPackage>(&package);
  if (pip == nullptr) return std::nullopt;
  return "the container installed " + pip->spec +
         " from PyPI; if your host tavrel is a source/editable build, pass tavrel_package=\"local\" so the "
         "container uses your wheel";
}

// The source and the options are taken by value and so live in the coroutine frame. The runtime is
// a reference and has to outlive the task.
asio::awaitable<StartResult> sandbox_start(base::Runtime& runtime, SandboxSource source, SandboxOptions options) {
  // Each blocking job owns what it reads: a blocking call cannot be
  // interrupted and may outlive this frame.
  auto resolve_job = [source = std::move(source), options = std::move(options)]() mutable {
    // The job moves its captures out, hence the mutable lambda; it is good for one call.
    return resolve_sandbox_spec(std::move(source), std::move(options));
  };
  auto resolved = co_await runtime.run_blocking(std::move(resolve_job));
  // Resolving already reports a SandboxError, so it is passed on without classification.
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // Shared and const: the build job keeps its own reference, so the specification stays alive even
  // if this frame is destroyed while the build is still running.
  auto spec = std::make_shared<const ResolvedSandboxSpec>(std::move(*resolved));

  auto reap_job = [] { return reap_orphans(); };
  auto reaped = co_await runtime.run_blocking(std::move(reap_job));
  // Left-over containers do not stand in the way of a new one, so the start goes on.
  if (!reaped) {
    TAVREL_DEBUG(kSandboxLogTarget, "orphan reap before sandbox start failed: " + reaped.error().full_text());
  }

  auto build_job = [spec] { return build_sandbox_image(*spec); };
  auto image = co_await runtime.run_blocking(std::move(build_job));
  if (!image) co_return std::unexpected(start_failed(image.error(), SandboxErrorKind::ImageBuild));

  // The name is chosen before the run, so that a container can be found by it even when `docker
  // run` fails and returns no id.
  const std::string name = sandbox_container_name(source_slug(spec->resolved_source));
  // Prepared before anything runs, so a failure here leaves no container behind.
  auto payload = bootstrap_payload(*spec);
  if (!payload) co_return std::unexpected(start_failed(payload.error(), SandboxErrorKind::ContainerStart));

  auto run_job = [name, image = std::move(*image), payload = std::move(*payload)] {
    return run_sandbox_container(name, image, payload);
  };
  auto container = co_await runtime.run_blocking(std::move(run_job));
  if (!container) co_return std::unexpected(start_failed(container.error(), SandboxErrorKind::ContainerStart));
  // From here on a container exists, and both failure paths below stop it before they return.
  const std::string container_id = std::move(*container);

  auto port_job = [container_id, name, hint = readiness_hint(spec->tavrel_package)]()
      -> std::expected<std::uint16_t, DriverFailure> {
    auto port = published_port(container_id);
    if (port) return port;
    // A bootstrap that dies at once takes its published port with it: the
    // report the user needs is why it stopped, built while the container and
    // its logs still exist.
    if (auto stopped = stopped_container_summary(container_id)) {
      // The report must be complete before stop_container runs, since it reads the container's
      // state and logs.
      DriverFailure report =
          readiness_diagnostics(container_id, name, exited_before_ready_text(*stopped), hint);
      (void)stop_container(container_id);
      return std::unexpected(std::move(report));
    }
    (void)stop_container(container_id);
    // The container was not found stopped, so the failure to read the port is itself the report.
    return port;
  };
  auto port = co_await runtime.run_blocking(std::move(port_job));
  if (!port) co_return std::unexpected(start_failed(port.error(), SandboxErrorKind::ContainerStart));
  const std::string address = "tcp://127.0.0.1:" + std::to_string(*port);

  auto ready = co_await wait_until_ready(runtime, address, container_id, kReadinessTimeout);
  if (!ready) {
    // The failure is copied as text, so the job holds nothing that belongs to this frame.
    auto report_job = [container_id, name, failure = ready.error().full_text(),
                       hint = readiness_hint(spec->tavrel_package)] {
      // The same order as in the port job: diagnose first, then stop. The result of the stop is
      // dropped, so it cannot displace the report.
      DriverFailure report = readiness_diagnostics(container_id, name, failure, hint);
      (void)stop_container(container_id);
      return report;
    };
    DriverFailure report = co_await runtime.run_blocking(std::move(report_job));
    co_return std::unexpected(start_failed(report, SandboxErrorKind::ContainerStart));
  }

  co_return StartedSandbox{source_text(spec->requested_source), source_text(spec->resolved_source), address,
                           container_id};
}

StartResult sandbox_start_blocking(SandboxSource source, SandboxOptions options) {
  auto runtime = base::Runtime::create({.name_prefix = "tavrel-sandbox"});
  if (!runtime) {
    // The detail is the more specific text; message() stands in when it is empty.
    const base::RuntimeError& error = runtime.error();
    return std::unexpected(SandboxError{SandboxErrorKind::ContainerStart,
                                        "failed to create runtime: " + (error.detail.empty() ? error.message()
                                                                                             : error.detail)});
  }
  // The task refers to the runtime, which is declared earlier and therefore outlives it.
  auto task = sandbox_start(**runtime, std::move(source), std::move(options));
  auto result = (*runtime)->block_on(std::move(task));
  (*runtime)->shutdown();
  // The result has two layers. An error here means that block_on itself failed; a failed start is
  // inside the value and is returned below with its own kind. The runtime has been shut down in
  // either case.
  if (!result) {
    return std::unexpected(SandboxError{SandboxErrorKind::ContainerStart, result.error().message()});
  }
  return std::move(*result);
}

}  // namespace tavrel::sandbox
