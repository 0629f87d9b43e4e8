// Peer identity and the process-wide override slot.
#include "wire/peer_info.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "wire/handshake.h"

namespace tavrel::wire {
namespace {

#if defined(__linux__)
constexpr std::string_view kBuildOs = "linux";
#elif defined(_WIN32)
constexpr std::string_view kBuildOs = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kBuildOs = "macos";
#else
constexpr std::string_view kBuildOs = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kBuildArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kBuildArch = "x86";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif

// The slot holds an immutable snapshot: readers copy the pointer under the
// shared lock and merge outside it, the writer swaps pointers and lets the
// old snapshot die after unlocking.
struct OverrideSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const PeerInfoOverride> value;  // guarded by mutex
};

OverrideSlot& override_slot() {
  // Never destroyed: handshakes built by threads still running at exit must
  // not meet a dead lock.
  static OverrideSlot* const slot = new OverrideSlot;
  return *slot;
}

void replace_if_given(std::string& field, const std::string& given) {
  if (!given.empty()) field = given;
}

}  // namespace

core_pb::PeerInfo peer_info_default() { return core_pb::PeerInfo{}; }

core_pb::PeerInfo built_peer_info(std::string_view component) {
  core_pb::PeerInfo info;
  info.component = std::string(component);
  info.package_version = std::string(kPackageVersion);
  info.language = "c++";
  info.os = std::string(kBuildOs);
  info.arch = std::string(kBuildArch);
  info.extra = {
      {"tavrel.workflow.base", std::string(kWorkflowBase)},
      {"tavrel.workflow.edition", std::string(kWorkflowEdition)},
      {"tavrel.build.cohort", std::string(kBuildCohort)},
      {"tavrel.build.source", std::string(kBuildSource)},
  };
  return info;
}

void merge_peer_info_override(core_pb::PeerInfo& info, const PeerInfoOverride& override_info) {
  replace_if_given(info.language, override_info.language);
  replace_if_given(info.language_version, override_info.language_version);
  replace_if_given(info.package_version, override_info.package_version);
  replace_if_given(info.os, override_info.os);
  replace_if_given(info.os_version, override_info.os_version);
  replace_if_given(info.arch, override_info.arch);
  if (!override_info.framework_versions.empty()) info.framework_versions = override_info.framework_versions;
  for (const auto& [key, value] : override_info.extra) info.extra[key] = value;
}

core_pb::PeerInfo local_peer_info(std::string_view component) {
  core_pb::PeerInfo info = built_peer_info(component);
  std::shared_ptr<const PeerInfoOverride> installed;
  {
    OverrideSlot& slot = override_slot();
    std::shared_lock lock(slot.mutex);
    installed = slot.value;
  }
  if (installed) merge_peer_info_override(info, *installed);
  return info;
}

void set_peer_info_override(PeerInfoOverride override_info) {
  auto fresh = std::make_shared<const PeerInfoOverride>(std::move(override_info));
  OverrideSlot& slot = override_slot();
  {
    std::unique_lock lock(slot.mutex);
    slot.value.swap(fresh);
  }
  // `fresh` now holds the previous snapshot, released here without the lock.
}

}  // namespace tavrel::wire
