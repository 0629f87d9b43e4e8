// Handshake contents: the generation check with Unicode trimming, the
// mismatch text, capability maps, the identity this build announces and the
// request base both clients send.
#include "wire/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/peer_info.h"

namespace tavrel::wire {
namespace handshake_test {

// Pins the exact strings that peers see or compare in a handshake: the accepted generation and
// edition, the mismatch text, the capability map, the peer identity and the request base. Expected
// values are mostly written out as literals rather than taken from the constants, so changing a
// constant fails here until the test is changed with it.
TEST(IsWireProtocol, ComparesTheTrimmedTextByteForByte) {
  struct Row {
    const char* generation;
    bool compatible;
  };
  const Row rows[] = {
      {"tavrel-wire-v1", true},
      {" tavrel-wire-v1 ", true},
      {"\u00a0\ttavrel-wire-v1\u3000", true},  // Unicode spaces count too
      {"tavrel-wire-v2", false},
      {"TAVREL-WIRE-V1", false},
      {"\u200btavrel-wire-v1", false},  // zero-width space is not White_Space
      {"", false},
  };
  // The generation is streamed into the failure text because all rows share this line and the line
  // number alone would not tell them apart.
  for (const Row& row : rows) EXPECT_EQ(is_wire_protocol(row.generation), row.compatible) << row.generation;
}

TEST(FmtProtocolMismatch, ShowsThePeerGenerationAsReceived) {
  // The doubled spaces in the expected text are one from the format and one from the peer's own
  // untrimmed value.
  EXPECT_EQ(fmt_protocol_mismatch(" tavrel-wire-v0 "),
            "protocol generation  tavrel-wire-v0  not compatible with server tavrel-wire-v1");
}

TEST(IsSupportedEdition, AcceptsOnlyTheBuildEditionTrimmed) {
  EXPECT_TRUE(is_supported_edition("2026.06-0.1.0-rc.8"));
  EXPECT_TRUE(is_supported_edition("  2026.06-0.1.0-rc.8\n"));
  // The workflow base without its cohort is no edition, and a neighbouring cohort such as rc.9 is
  // no match either.
  EXPECT_FALSE(is_supported_edition("2026.06"));
  EXPECT_FALSE(is_supported_edition("2026.06-0.1.0-rc.9"));
  EXPECT_EQ(supported_editions(), (std::vector<std::string>{"2026.06-0.1.0-rc.8"}));
}

TEST(CapabilitiesMap, CollapsesDuplicates) {
  const std::vector<std::string> names = {"tavrel.model.concurrent_predict.v1", "x",
                                          "tavrel.model.concurrent_predict.v1"};
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(capabilities_map(names),
            (core_pb::StringMap{{"tavrel.model.concurrent_predict.v1", "true"}, {"x", "true"}}));
  EXPECT_TRUE(capabilities_map({}).empty());
}

TEST(BuiltPeerInfo, DescribesThisBuild) {
  const core_pb::PeerInfo info = built_peer_info(kModelComponent);
  EXPECT_EQ(info.component, "tavrel-model");
  EXPECT_EQ(info.package_version, "0.1.0-rc.8");
  EXPECT_EQ(info.language, "c++");
  EXPECT_EQ(info.language_version, "");
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.os_version, "");
  EXPECT_EQ(info.arch, "x86_64");
  EXPECT_TRUE(info.framework_versions.empty());
  // Comparing the whole map means that an additional key fails the test just as a missing or
  // changed one does.
  EXPECT_EQ(info.extra, (core_pb::StringMap{{"tavrel.workflow.base", "2026.06"},
                                            {"tavrel.workflow.edition", "2026.06-0.1.0-rc.8"},
                                            {"tavrel.build.cohort", "0.1.0-rc.8"},
                                            {"tavrel.build.source", "release"}}));
  EXPECT_EQ(peer_info_default(), core_pb::PeerInfo{});
}

TEST(HandshakeRequestBase, CarriesGenerationIdentityAndEditions) {
  const core_pb::HandshakeRequest base = handshake_request_base(kEnvComponent);
  EXPECT_EQ(base.protocol_generation, "tavrel-wire-v1");
  // ASSERT rather than EXPECT, since the next check dereferences the optional and must not run
  // when it is empty.
  ASSERT_TRUE(base.peer_info.has_value());
  EXPECT_EQ(base.peer_info->component, "tavrel-env");
  EXPECT_TRUE(base.capabilities.empty());
  EXPECT_EQ(base.supported_workflow_editions, (std::vector<std::string>{"2026.06-0.1.0-rc.8"}));

  const std::vector<std::string> caps = {"a", "a"};
  // Shows that the request base passes its names through the same collapsing of duplicates as
  // capabilities_map.
  EXPECT_EQ(handshake_request_base(kModelComponent, caps).capabilities, (core_pb::StringMap{{"a", "true"}}));
}

}  // namespace handshake_test
}  // namespace tavrel::wire
