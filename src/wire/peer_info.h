// Peer identity: the PeerInfo this process puts into every handshake, and the
// process-wide override that the Python layer installs to describe itself.
//
// Concurrency: the override is one process-wide slot behind a reader-writer
// lock. Any thread may build a PeerInfo (many at once) or replace the
// override; a replacement waits for readers in progress. The lock guards only
// a pointer swap and a pointer copy, so nothing that can throw ever runs
// while it is held and it stays usable whatever happens around it.
#pragma once

#include <string>
#include <string_view>

#include "wire/core_pb.h"

namespace tavrel::wire {

// An identity override. An empty text or an empty map means "not given":
// the value built by this process stays.
struct PeerInfoOverride {
  std::string language;
  std::string language_version;
  std::string package_version;
  std::string os;
  std::string os_version;
  std::string arch;
  core_pb::StringMap framework_versions;
  core_pb::StringMap extra;
  friend bool operator==(const PeerInfoOverride&, const PeerInfoOverride&) = default;
};

// The empty PeerInfo: seven empty texts, two empty maps.
core_pb::PeerInfo peer_info_default();

// This process's identity for `component`, before any override:
//   component        the given name
//   package_version  "0.1.0-rc.8"
//   language         "c++"
//   os, arch         what this build runs on, lower case ("linux", "x86_64")
//   language_version, os_version  empty; framework_versions empty
//   extra            tavrel.workflow.base = "2026.06",
//                    tavrel.workflow.edition = "2026.06-0.1.0-rc.8",
//                    tavrel.build.cohort = "0.1.0-rc.8",
//                    tavrel.build.source = "release"
core_pb::PeerInfo built_peer_info(std::string_view component);

// Merges `override_info` into `info`: each non-empty text replaces the
// value; a non-empty framework_versions replaces the whole map; a non-empty
// extra is merged key by key (its entries win, other entries stay).
void merge_peer_info_override(core_pb::PeerInfo& info, const PeerInfoOverride& override_info);

// built_peer_info(component) with the installed override merged; the built
// identity when none is installed. Safe from any thread.
core_pb::PeerInfo local_peer_info(std::string_view component);

// Replaces the process-wide override whole. Handshakes built afterwards see
// the new value; connections already made keep what they sent. Never fails.
void set_peer_info_override(PeerInfoOverride override_info);

}  // namespace tavrel::wire
