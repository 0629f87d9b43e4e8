// Behaviour of the tavrel.core.v1 messages: exact bytes (presence of
// error_message, string-map entry omission, unsigned num_envs, field order
// of PeerInfo), open enumerations, merge rules and error paths through the
// embedded spaces messages.
#include "wire/core_pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire/proto_testing.h"

namespace tavrel::wire::core_pb {
namespace core_pb_test {

// The codec test helpers of proto_testing.h.
using namespace testing;

// Each row builds its message inside a lambda, so encoding runs while the row's trace is active.
// Both sides are compared as hex text, which makes a mismatch readable byte by byte.
TEST(CorePbEncode, WritesExactBytes) {
  const std::vector<EncodeRow> rows = {
      {"all-default handshake response is zero bytes",
       [] { return encoded(HandshakeResponse{}); }, {}},
      {"set but empty error_message is written",
       [] {
         HandshakeResponse r;
         // 0x2A is field 5 with wire type 2 (5 << 3 | 2) and 0x00 is its length. An engaged
         // optional is written even when its text is empty, so a reader can tell it from an absent
         // one.
         r.error_message = "";
         return encoded(r);
       },
       bytes_of({0x2A, 0x00})},
      {"empty edition is written",
       [] {
         HandshakeRequest r;
         // Elements of a repeated field have no default to omit: skipping the empty one would turn
         // a list of two into a list of one.
         r.supported_workflow_editions = {"", "x"};
         return encoded(r);
       },
       bytes_of({0x22, 0x00, 0x22, 0x01, 'x'})},
      {"num_envs is zero-extended",
       [] {
         EnvContract c;
         // All 32 bits are set: four varint bytes carry 28 of them and the last, 0x0F, the
         // remaining 4. Widening through a signed type would give ten bytes instead.
         c.num_envs = 4294967295u;
         return encoded(c);
       },
       bytes_of({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"negative autoreset mode is sign-extended",
       [] {
         EnvContract c;
         // Widened to 64 bits, -1 is 64 one bits: nine bytes carry 63 of them and the final 0x01
         // carries the last.
         c.autoreset_mode = -1;
         return encoded(c);
       },
       bytes_of({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"set but empty action space is written",
       [] {
         EnvSpec s;
         // Engages the optional with a default value, so the field is written as key 0x12 and
         // length 0.
         s.action_space.emplace();
         return encoded(s);
       },
       bytes_of({0x12, 0x00})},
      {"unset spaces and metadata write nothing", [] { return encoded(EnvSpec{}); }, {}},
      {"extra entry with an empty value keeps the key only",
       [] {
         PeerInfo p;
         // The map entry is itself a message with the key as field 1 and the value as field 2; the
         // empty value is left out, giving length 3 for 0x0A, 0x01, 'k'.
         p.extra = {{"k", ""}};
         return encoded(p);
       },
       bytes_of({0x7A, 0x03, 0x0A, 0x01, 'k'})},
      {"entry with both sides empty is a zero-length record",
       [] {
         PeerInfo p;
         // Both inner fields are omitted, but the record itself must stay or the entry would
         // vanish from the map.
         p.framework_versions = {{"", ""}};
         return encoded(p);
       },
       bytes_of({0x42, 0x00})},
      {"peer fields in order, then the two maps",
       [] {
         PeerInfo p;
         // Assigned in the reverse of wire order, to show that the output follows field numbers
         // (1, 7, 8, 15) and not the order of assignment.
         p.extra = {{"e", "1"}};
         p.framework_versions = {{"f", "2"}};
         p.arch = "x";
         p.component = "c";
         return encoded(p);
       },
       bytes_of({0x0A, 0x01, 'c', 0x3A, 0x01, 'x', 0x42, 0x06, 0x0A, 0x01, 'f', 0x12, 0x01, '2',
                 0x7A, 0x06, 0x0A, 0x01, 'e', 0x12, 0x01, '1'})},
      {"accepted with an empty message",
       [] { return encoded(ShutdownResponse{true, ""}); }, bytes_of({0x08, 0x01})},
      {"contract embeds its spec first",
       [] {
         EnvContract c;
         // The two {} leave the spaces unset, while the engaged but empty metadata map still
         // writes 0x22, 0x00. With the three bytes of "e" that makes the spec length 5.
         c.spec = EnvSpec{"e", {}, {}, spaces_pb::MetaMap{}};
         c.render_mode = "rgb";
         // The field holds a plain 32-bit number, so a scoped enumerator needs the cast.
         c.autoreset_mode = static_cast<std::int32_t>(WireAutoresetMode::NEXT_STEP);
         return encoded(c);
       },
       bytes_of({0x0A, 0x05, 0x0A, 0x01, 'e', 0x22, 0x00, 0x1A, 0x03, 'r', 'g', 'b', 0x20, 0x01})},
  };
  for (const EncodeRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(hex(row.encode()), hex(row.expected));
  }
}

TEST(CorePbDecode, PresenceSurvivesTheRoundTrip) {
  auto response = decoded<HandshakeResponse>(bytes_of({0x2A, 0x00}));
  EXPECT_EQ(response.error_message, std::optional<std::string>(""));
  // Zero bytes form a valid message with every field at its default, so here the optional must
  // stay unset.
  EXPECT_FALSE(decoded<HandshakeResponse>({}).error_message.has_value());

  auto spec = decoded<EnvSpec>(bytes_of({0x12, 0x00}));
  EXPECT_TRUE(spec.action_space.has_value());
  EXPECT_FALSE(spec.observation_space.has_value());
  EXPECT_FALSE(spec.metadata.has_value());
}

// Covers values that a stricter decoder might refuse: an enumeration number without a name, and a
// varint wider than its field.
TEST(CorePbDecode, NumbersKeepTheirWireMeaning) {
  // Undeclared autoreset numbers stay; num_envs keeps the low 32 bits.
  EXPECT_EQ(decoded<EnvContract>(bytes_of({0x20, 0x07})).autoreset_mode, 7);
  // The four 0x80 bytes contribute nothing and 0x10 lands at bit 28, giving 0x10 << 28 = 2^32,
  // whose low 32 bits are zero.
  EXPECT_EQ(decoded<EnvContract>(bytes_of({0x10, 0x80, 0x80, 0x80, 0x80, 0x10})).num_envs, 0u);
  EXPECT_EQ(decoded<EnvContract>(bytes_of({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})).num_envs,
            4294967295u);
}

TEST(CorePbDecode, StringMapsReadEmptyAndRepeatedEntries) {
  // An empty entry is the pair of two empty texts; a repeated key keeps the last value.
  auto request = decoded<HandshakeRequest>(bytes_of({0x1A, 0x00, 0x1A, 0x06, 0x0A, 0x01, 'a',
                                                     0x12, 0x01, '1', 0x1A, 0x06, 0x0A, 0x01,
                                                     'a', 0x12, 0x01, '2'}));
  // Three records with key 0x1A (lengths 0, 6 and 6) leave two entries, because the second "a"
  // overwrites "1" with "2".
  EXPECT_EQ(request.capabilities, (StringMap{{"", ""}, {"a", "2"}}));
}

TEST(CorePbDecode, EmbeddedMessagesMergeWhenRepeated) {
  // peer_info twice: component from the first, arch from the second.
  auto response = decoded<HandshakeResponse>(
      bytes_of({0x12, 0x03, 0x0A, 0x01, 'c', 0x12, 0x03, 0x3A, 0x01, 'x'}));
  // Must be fatal: the next lines dereference the optional, which is undefined when it is empty.
  ASSERT_TRUE(response.peer_info.has_value());
  // Had the second record replaced the first instead of merging into it, component would be empty
  // here.
  EXPECT_EQ(response.peer_info->component, "c");
  EXPECT_EQ(response.peer_info->arch, "x");
}

// Checks that an error collects one path entry per enclosing field on its way out, for a wrong
// wire type and for bad text.
TEST(CorePbDecode, FailurePathsRunThroughEveryEnclosingField) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // EnvContract.spec -> EnvSpec.action_space -> SpaceSpec.spec (discrete)
  // -> DiscreteSpec.n sent length-delimited.
  auto contract = proto::decode_message<EnvContract>(shared(
      bytes_of({0x0A, 0x07, 0x12, 0x05, 0x5A, 0x03, 0x0A, 0x01, 0x00})));
  ASSERT_FALSE(contract.has_value());
  // Inside the nested lengths 7, 5 and 3, the key 0x0A announces field 1 as length-delimited where
  // a varint is due. The path reads innermost first and names the oneof (SpaceSpec.spec), not its
  // discrete member.
  EXPECT_EQ(contract.error().message(),
            prefix + "DiscreteSpec.n: SpaceSpec.spec: EnvSpec.action_space: EnvContract.spec: "
                     "invalid wire type: LengthDelimited (expected Varint)");

  // 0xFF can't occur in UTF-8, so the one-byte arch text inside peer_info is refused.
  auto response = proto::decode_message<HandshakeResponse>(
      shared(bytes_of({0x12, 0x03, 0x3A, 0x01, 0xFF})));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            prefix + "PeerInfo.arch: HandshakeResponse.peer_info: invalid string value: data is "
                     "not UTF-8 encoded");
}

TEST(CorePbDebug, ShowsEnumerationNamesOrNumbers) {
  EnvContract contract;
  contract.num_envs = 2;
  contract.autoreset_mode = static_cast<std::int32_t>(WireAutoresetMode::SAME_STEP);
  EXPECT_EQ(proto::debug_text(contract),
            "EnvContract { spec: None, num_envs: 2, render_mode: \"\", autoreset_mode: SameStep }");
  // No enumerator has the number 9, so the text falls back to the number itself.
  contract.autoreset_mode = 9;
  EXPECT_EQ(proto::debug_text(contract),
            "EnvContract { spec: None, num_envs: 2, render_mode: \"\", autoreset_mode: 9 }");
  // An unset optional shows as None and a set one as Some(...), so presence is visible in the
  // debug text too.
  HandshakeResponse response;
  response.error_message = "no";
  response.capabilities = {{"a", "b"}};
  EXPECT_EQ(proto::debug_text(response),
            "HandshakeResponse { compatible: false, peer_info: None, capabilities: {\"a\": \"b\"}, "
            "supported_workflow_editions: [], error_message: Some(\"no\") }");
}

}  // namespace core_pb_test
}  // namespace tavrel::wire::core_pb
