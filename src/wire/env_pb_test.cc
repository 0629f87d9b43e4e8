// Behaviour of the tavrel.env.v1 messages: exact bytes of the Join
// envelopes (oneof first, timings with presence), presence of frames and
// seeds, the double rules of cumulative rewards, packed lists read in any
// form, oneof replacement and merging, skipped numbers, decode error paths,
// the telemetry byte counts and the debug text.
#include "wire/env_pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "wire/proto_testing.h"

namespace tavrel::wire::env_pb {
namespace env_pb_test {

// The codec test helpers of proto_testing.h.
using namespace testing;

// Gives n bytes that all hold the low eight bits of fill, so a character such as 'x' works as a
// fill too; n of 0 gives an empty payload.
base::SharedBytes payload(std::size_t n, int fill = 0) {
  return base::SharedBytes::from_vector(std::vector<std::byte>(n, static_cast<std::byte>(fill)));
}

// A payload record converts implicitly to the Kind variant, so tests can pass a StepRequest
// directly. The default empty id leaves no bytes on the wire, which keeps the expected encodings
// short.
JoinRequest request(JoinRequest::Kind kind, std::string id = "") {
  return testing::join_envelope<JoinRequest>(std::move(kind), std::move(id));
}

JoinResponse reply(JoinResponse::Kind kind, std::string id = "") {
  return testing::join_envelope<JoinResponse>(std::move(kind), std::move(id));
}

// With every other field at its default, the encoding is just the id record: "x" becomes 0A 01 78.
EpisodeMetadata episode_with_id(std::string id) {
  EpisodeMetadata e;
  e.episode_id = std::move(id);
  return e;
}

// The expected bytes can be read by hand: a key is the field number shifted left by three, plus
// the wire type. So 0x32 is field 6 and 0x2A is field 5, both length-delimited (type 2), and 0x30
// is field 6 as a varint (type 0).
TEST(EnvPbEncode, WritesExactBytes) {
  const std::vector<EncodeRow> rows = {
      {"configure request: the kind (6) before request_id (5)",
       [] { return encoded(request(ConfigureEnvRequest{}, "grpc-req-1")); },
       concat(bytes_of({0x32, 0x00, 0x2A, 0x0A}), bytes_of(std::string("grpc-req-1")))},
      {"configure reply with a timing set to 0",
       [] {
         JoinResponse r = reply(ConfigureEnvResponse{}, "a");
         // This optional field has presence, so a set 0 is written as 30 00; an implicit field
         // holding 0 would vanish.
         r.endpoint_total_ns = 0;
         return encoded(r);
       },
       bytes_of({0x3A, 0x00, 0x2A, 0x01, 0x61, 0x30, 0x00})},
      {"timings in ascending number after request_id",
       [] {
         JoinResponse r;
         // Assigned out of order on purpose: the output must follow the table, giving keys 0x58,
         // 0x60, 0x68, 0x70 and 0x78 for fields 11 to 15. Field 15 is the last number whose key
         // fits one byte.
         r.queue_ns = 1;
         r.decode_ns = 2;
         r.lane_skew_ns = 3;
         r.user_ns = 4;
         r.encode_ns = 5;
         return encoded(r);
       },
       bytes_of({0x58, 0x02, 0x60, 0x04, 0x68, 0x05, 0x70, 0x03, 0x78, 0x01})},
      {"error member takes number 10",
       [] { return encoded(reply(EnvError{})); }, bytes_of({0x52, 0x00})},
      {"no kind and no id is zero bytes", [] { return encoded(JoinRequest{}); }, {}},
      {"present empty frame is written",
       [] { return encoded(RenderResponse{base::SharedBytes{}, 0}); }, bytes_of({0x0A, 0x00})},
      {"absent frame, format 0: nothing", [] { return encoded(RenderResponse{}); }, {}},
      {"format png", [] { return encoded(RenderResponse{std::nullopt, 1}); },
       bytes_of({0x10, 0x01})},
      {"seed 0 is written",
       [] {
         EpisodeMetadata e;
         e.seed = 0;
         return encoded(e);
       },
       bytes_of({0x10, 0x00})},
      {"reward -0.0 is not written",
       [] {
         EpisodeMetadata e;
         // -0.0 compares equal to 0.0, so it counts as the default and its sign is lost on the
         // wire.
         e.cumulative_reward = -0.0;
         return encoded(e);
       },
       {}},
      {"reward NaN is written",
       [] {
         EpisodeMetadata e;
         // NaN is unequal to 0.0 and therefore written: key 0x29 (field 5, eight fixed bytes),
         // then the bits 0x7FF8000000000000 with the low byte first.
         e.cumulative_reward = std::numeric_limits<double>::quiet_NaN();
         return encoded(e);
       },
       bytes_of({0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F})},
      {"present empty final_info is written",
       [] {
         EpisodeMetadata e;
         e.final_info.emplace();
         return encoded(e);
       },
       bytes_of({0x52, 0x00})},
      {"negative seed is a ten-byte packed element",
       [] {
         ResetRequest r;
         // A negative int64 varint carries all 64 bits at seven per byte, hence ten bytes. The two
         // leading 0x0A bytes are different things: the key of field 1 and the packed length 10.
         r.seeds = {-1};
         return encoded(r);
       },
       concat(bytes_of({0x0A, 0x0A}), kMinusOne)},
      {"lanes packed as unsigned 32-bit varints",
       [] {
         ResetRequest r;
         // The three values take 1, 2 and 5 bytes, which makes the packed length 8. 300 is 2 * 128
         // + 44, so it becomes AC 02. The 0 must be written, because dropping it would shift the
         // later lanes.
         r.env_indices = {0, 300, 0xFFFFFFFFu};
         return encoded(r);
       },
       bytes_of({0x22, 0x08, 0x00, 0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"empty episode id elements are written",
       [] {
         StepRequest s;
         // Strings are not packed: each element is its own record, and an empty one still needs
         // its 22 00 or the list would lose an entry.
         s.episode_ids = {"", "e"};
         return encoded(s);
       },
       bytes_of({0x22, 0x00, 0x22, 0x01, 'e'})},
      {"step reply: rewards packed, masks as plain bytes, lanes last",
       [] {
         StepResponse s;
         s.rewards = {1.0};
         // The explicit length is needed because the first byte is zero; read as a C string, the
         // mask would be empty.
         s.terminated_mask = base::SharedBytes::copy_of(std::string_view("\x00\x01", 2));
         s.env_indices = {2};
         return encoded(s);
       },
       bytes_of({0x12, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x1A, 0x02, 0x00,
                 0x01, 0x3A, 0x01, 0x02})},
      {"completed episodes nest with their own length",
       [] {
         StepResponse s;
         EpisodeMetadata e;
         e.terminated = true;
         // The first episode is a two-byte body (30 01) behind length 2. The second holds only
         // defaults, yet it appears as 32 00, so the number of episodes survives.
         s.completed_episodes = {e, EpisodeMetadata{}};
         return encoded(s);
       },
       bytes_of({0x32, 0x02, 0x30, 0x01, 0x32, 0x00})},
      {"error with an interrupted episode",
       [] {
         EnvError e;
         // 13 is the 0x0D in the expected bytes. The empty message and debug_info leave gaps at
         // fields 2 and 4.
         e.code = static_cast<std::int32_t>(ErrorCode::ERROR_CODE_CLOSED);
         e.is_recoverable = true;
         e.interrupted_episodes = {episode_with_id("x")};
         return encoded(e);
       },
       bytes_of({0x08, 0x0D, 0x18, 0x01, 0x2A, 0x03, 0x0A, 0x01, 'x'})},
      {"handshake reply: base then contract",
       [] {
         HandshakeResponse h;
         h.base.emplace();
         h.env_contract.emplace().num_envs = 2;
         return encoded(h);
       },
       bytes_of({0x0A, 0x00, 0x12, 0x02, 0x10, 0x02})},
      {"wrapper without base is empty", [] { return encoded(ShutdownRequest{}); }, {}},
  };
  for (const EncodeRow& row : rows) {
    SCOPED_TRACE(row.what);
    // Comparing hex text makes a mismatch readable in the test output.
    EXPECT_EQ(hex(row.encode()), hex(row.expected));
  }
}

TEST(EnvPbDecode, PresenceOfTimingsFramesAndSeeds) {
  auto reply = decoded<JoinResponse>(bytes_of({0x3A, 0x00, 0x2A, 0x01, 0x61, 0x30, 0x00}));
  EXPECT_TRUE(std::holds_alternative<ConfigureEnvResponse>(reply.kind));
  EXPECT_EQ(reply.request_id, "a");
  // Comparing with an optional holding 0 checks presence and value at once; an absent timing would
  // not be equal to it.
  EXPECT_EQ(reply.endpoint_total_ns, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(reply.decode_ns.has_value());
  EXPECT_FALSE(reply.queue_ns.has_value());

  auto frame = decoded<RenderResponse>(bytes_of({0x0A, 0x00}));
  // An assertion that ends the test here keeps the next line from dereferencing an empty optional.
  ASSERT_TRUE(frame.frame.has_value());
  EXPECT_TRUE(frame.frame->empty());
  // Zero bytes are a valid message with every field absent, in contrast to the present but empty
  // frame above.
  EXPECT_FALSE(decoded<RenderResponse>({}).frame.has_value());

  EXPECT_EQ(decoded<EpisodeMetadata>(bytes_of({0x10, 0x00})).seed, std::optional<std::int64_t>(0));
  EXPECT_FALSE(decoded<EpisodeMetadata>({}).seed.has_value());
  // NaN is not equal to itself, so equality cannot check this value.
  EXPECT_TRUE(std::isnan(
      decoded<EpisodeMetadata>(bytes_of({0x29, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F})).cumulative_reward));
}

TEST(EnvPbDecode, RewardsArriveUnpackedPackedOrMixed) {
  // Two unpacked records (wire type 1), then one packed record of two.
  std::vector<std::byte> in;
  for (double v : {1.0, 2.0}) {
    in = concat(in, bytes_of({0x11}));
    // Doubles travel low byte first, so each pass shifts the bit pattern by eight more and keeps
    // the lowest byte. The key 0x11 in front is field 2 with wire type 1.
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::byte>(std::bit_cast<std::uint64_t>(v) >> (8 * i)));
  }
  in = concat(in, bytes_of({0x12, 0x10}));
  for (double v : {3.0, 4.0}) {
    // These two values share the single header 12 10: field 2, length-delimited, 16 bytes, with no
    // key between them.
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::byte>(std::bit_cast<std::uint64_t>(v) >> (8 * i)));
  }
  auto step = decoded<StepResponse>(in);
  EXPECT_EQ(step.rewards, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  auto again = encoded(step);
  // Whatever form came in, the encoder writes one packed record: a key byte, a length byte and
  // four doubles of 8 bytes. The length 32 is the 0x20 checked below.
  ASSERT_EQ(again.size(), 2u + 32u);
  EXPECT_EQ(hex({again.begin(), again.begin() + 2}), "12 20");
}

TEST(EnvPbDecode, MasksShareTheReceivedBuffer) {
  auto buffer = shared(bytes_of({0x1A, 0x03, 0x01, 0x00, 0x01}));
  auto step = proto::decode_message<StepResponse>(buffer);
  ASSERT_TRUE(step.has_value());
  // Pointer equality proves that the mask is a view rather than a copy. It starts two bytes in,
  // after the key and the length.
  EXPECT_EQ(step->terminated_mask.data(), buffer.data() + 2);
  EXPECT_EQ(step->terminated_mask.size(), 3u);
}

TEST(EnvPbDecode, OneofLastMemberWinsAndTheSameMemberMerges) {
  // reset then step: step is the member.
  auto replaced = decoded<JoinRequest>(bytes_of({0x0A, 0x02, 0x18, 0x05, 0x12, 0x00}));
  EXPECT_TRUE(std::holds_alternative<StepRequest>(replaced.kind));
  // The reset record carried timeout_ms 5. Equality with a default StepRequest shows that nothing
  // of the discarded member leaks into the new one.
  EXPECT_EQ(std::get<StepRequest>(replaced.kind), StepRequest{});

  // step twice: timeout_ms 5, then env_indices [1].
  auto merged = decoded<JoinRequest>(bytes_of({0x12, 0x02, 0x10, 0x05, 0x12, 0x03, 0x1A, 0x01, 0x01}));
  ASSERT_TRUE(std::holds_alternative<StepRequest>(merged.kind));
  const auto& step = std::get<StepRequest>(merged.kind);
  // The second step record does not mention timeout_ms, so the 5 from the first must still be
  // there. Replacing the member instead of merging it would leave 0.
  EXPECT_EQ(step.timeout_ms, 5u);
  EXPECT_EQ(step.env_indices, (std::vector<std::uint32_t>{1}));
}

TEST(EnvPbDecode, UnknownNumbersAndValuesAreKeptOrSkipped) {
  // Fields 8 and 9 of the reply, and a stray 20 inside the step payload,
  // are skipped and not written back.
  auto reply = decoded<JoinResponse>(
      bytes_of({0x40, 0x07, 0x4A, 0x01, 0x00, 0x12, 0x03, 0xA0, 0x01, 0x01, 0x2A, 0x01, 'r'}));
  EXPECT_TRUE(std::holds_alternative<StepResponse>(reply.kind));
  // The step payload arrived with length 3, all of it the unknown field 20 (key A0 01, value 01).
  // Once that is skipped the length is computed anew as 0, but the step member itself stays
  // selected.
  EXPECT_EQ(hex(encoded(reply)), "12 00 2A 01 72");

  // Unassigned enumeration numbers survive decode and encode.
  auto render = decoded<RenderResponse>(bytes_of({0x10, 0x07}));
  // The record holds a plain int32_t, so a number without an enumerator is kept as it is.
  EXPECT_EQ(render.format, 7);
  EXPECT_EQ(hex(encoded(render)), "10 07");
  auto error = decoded<EnvError>(bytes_of({0x08, 0x07}));
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(hex(encoded(error)), "08 07");

  // A oneof holding only unknown members stays unset.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      decoded<JoinRequest>(bytes_of({0x42, 0x00})).kind));
}

TEST(EnvPbDecode, FailuresNameTheirPath) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // Paths read from the innermost field outwards. Two kinds of overrun give different texts: a
  // submessage claiming 5 bytes when only one remains is a buffer underflow, while a packed varint
  // that starts inside its one-byte record and continues past it (80 01) exceeds the delimited
  // length.
  const std::vector<FailureRow> rows = {
      {"request_id not UTF-8",
       [] { return decode_failure<JoinRequest>(bytes_of({0x2A, 0x01, 0xFF})); },
       prefix + "JoinRequest.request_id: invalid string value: data is not UTF-8 encoded"},
      {"rewards as a varint",
       [] { return decode_failure<JoinResponse>(bytes_of({0x12, 0x02, 0x10, 0x01})); },
       prefix + "StepResponse.rewards: JoinResponse.kind: invalid wire type: Varint (expected "
                "SixtyFourBit)"},
      {"episode id inside an error inside a reply",
       [] {
         // Unwrapped: an error of 5 bytes, in it an episode of 3 bytes, in it a one-byte id of
         // 0xC0, which can never occur in UTF-8.
         return decode_failure<JoinResponse>(
             bytes_of({0x52, 0x05, 0x2A, 0x03, 0x0A, 0x01, 0xC0}));
       },
       prefix + "EpisodeMetadata.episode_id: EnvError.interrupted_episodes: JoinResponse.kind: "
                "invalid string value: data is not UTF-8 encoded"},
      {"timing sent length-delimited",
       [] { return decode_failure<JoinResponse>(bytes_of({0x5A, 0x00})); },
       prefix + "JoinResponse.decode_ns: invalid wire type: LengthDelimited (expected Varint)"},
      {"submessage longer than its envelope",
       [] { return decode_failure<JoinRequest>(bytes_of({0x0A, 0x05, 0x18})); },
       prefix + "JoinRequest.kind: buffer underflow"},
      {"packed lanes running past their record",
       [] { return decode_failure<RenderRequest>(bytes_of({0x0A, 0x01, 0x80, 0x01})); },
       prefix + "RenderRequest.env_indices: delimited length exceeded"},
      {"handshake contract's space error passes every level",
       [] {
         // Each length counts the levels inside it, shrinking 9, 7, 5, 3, 1. Only the innermost
         // record is wrong: its key 0x0A announces length-delimited data where n is a varint.
         return decode_failure<HandshakeResponse>(
             bytes_of({0x12, 0x09, 0x0A, 0x07, 0x12, 0x05, 0x5A, 0x03, 0x0A, 0x01, 0x00}));
       },
       prefix + "DiscreteSpec.n: SpaceSpec.spec: EnvSpec.action_space: EnvContract.spec: "
                "HandshakeResponse.env_contract: invalid wire type: LengthDelimited (expected "
                "Varint)"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.decode(), row.expected);
  }
}

// A metadata chain of `maps` nested maps around an integer.
spaces_pb::MetaMap meta_chain(int maps) {
  // The chain is built from the inside out: each pass puts the current value under "k" in a new
  // map and makes that map the value.
  spaces_pb::MetaValue value{std::int64_t{1}};
  for (int i = 0; i < maps; ++i) {
    spaces_pb::MetaMap map;
    map.entries.emplace("k", value);
    value = spaces_pb::MetaValue{map};
  }
  // The field itself needs a map, so this one comes on top of the loop's: a count of 2 gives {k:
  // {k: {k: 1}}}.
  spaces_pb::MetaMap top;
  top.entries.emplace("k", value);
  return top;
}

bool decodes_within_budget(const JoinResponse& reply) {
  auto back = proto::decode_message<JoinResponse>(shared(proto::encode_to_vector(reply)));
  if (!back) {
    // A failed decode is accepted only for the recursion limit. Without this check, a reply
    // rejected for another reason would pass the tests that expect false. It has to be an EXPECT,
    // as an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(back.error().reason(), DecodeReason::RecursionLimitReached);
  }
  return back.has_value();
}

TEST(EnvPbDecode, NestingBudgetCountsEveryEnclosingLevel) {
  // Each nested map costs three levels (entry, value, map). Under
  // JoinResponse.kind -> StepResponse.infos the deepest chain that fits is
  // 32; one level further down, inside a completed episode's final_info, 31.
  auto via_infos = [](int maps) {
    StepResponse s;
    s.infos = meta_chain(maps);
    return reply(s);
  };
  auto via_episode = [](int maps) {
    StepResponse s;
    s.completed_episodes.emplace_back().final_info = meta_chain(maps);
    return reply(s);
  };
  // Both sides of the limit are tested for each route. via_episode(32) is exactly one level deeper
  // than via_infos(32), and it fails, so 32 maps under infos use up the budget. A link costs three
  // levels, so that single extra level costs a whole map.
  EXPECT_TRUE(decodes_within_budget(via_infos(32)));
  EXPECT_FALSE(decodes_within_budget(via_infos(33)));
  EXPECT_TRUE(decodes_within_budget(via_episode(31)));
  EXPECT_FALSE(decodes_within_budget(via_episode(32)));
}

TEST(EnvPbLengths, TelemetryCountsAreTheEncodedLengths) {
  ResetRequest reset;
  // The values mix widths: 1 takes one byte and -1 takes ten. With the present but empty options
  // (2 bytes), a three-byte timeout and two-character ids, the whole request comes to 13 + 2 + 4 +
  // 4 + 8 = 31 bytes.
  reset.seeds = {1, -1};
  reset.options = spaces_pb::MetaMap{};
  reset.timeout_ms = 30000;
  reset.env_indices = {0, 1};
  reset.episode_ids = {"e1", "e2"};
  EXPECT_EQ(reset_request_encoded_len(reset), proto::encode_to_vector(reset).size());

  ResetResponse response;
  // A leaf of 200 bytes needs a two-byte length prefix, since one byte reaches only to 127; the
  // other leaf is empty.
  response.observation = spaces_pb::SpaceValue{{payload(200), payload(0)}};
  response.infos = spaces_pb::MetaMap{};
  EXPECT_EQ(reset_response_encoded_len(response), proto::encode_to_vector(response).size());

  EpisodeMetadata episode;
  episode.episode_id = "0190f3c2-7b1e-7c3a-9d2e-123456789abc";
  // The negative seed takes 11 bytes with its key, the reward 9 and the 36-character id 38, so the
  // count is 58.
  episode.seed = -5;
  episode.cumulative_reward = 12.5;
  EXPECT_EQ(episode_metadata_encoded_len(episode), proto::encode_to_vector(episode).size());

  StepRequest step;
  // 70000 is above 16383, so the lengths of the leaf and of each message around it take three
  // bytes. A wrong nested length would show up in the size or in the decode below.
  step.action = spaces_pb::SpaceValue{{payload(70000)}};
  step.timeout_ms = 5;
  JoinRequest join = request(step, "grpc-req-3");
  auto frame = encode_join_request(join);
  EXPECT_EQ(frame.size(), encoded_len(join));
  // Growing step by step would normally leave spare capacity, so equality shows a single
  // reservation of the right size.
  EXPECT_EQ(frame.capacity(), frame.size()) << "the buffer is reserved from encoded_len";
  EXPECT_EQ(decoded<JoinRequest>(frame), join);
}

TEST(EnvPbDebug, RendersFieldsInWireOrder) {
  const std::vector<DebugRow> rows = {
      {"message without fields", [] { return proto::debug_text(ConfigureEnvResponse{}); },
       "ConfigureEnvResponse"},
      {"kind first, then the timings",
       [] {
         JoinResponse r = reply(ConfigureEnvResponse{}, "a");
         // The set 0 has to print as Some(0), distinct from the None of the timings left unset.
         r.endpoint_total_ns = 0;
         return proto::debug_text(r);
       },
       "JoinResponse { kind: Some(Configure(ConfigureEnvResponse)), request_id: \"a\", "
       "endpoint_total_ns: Some(0), decode_ns: None, user_ns: None, encode_ns: None, "
       "lane_skew_ns: None, queue_ns: None }"},
      {"empty request", [] { return proto::debug_text(JoinRequest{}); },
       "JoinRequest { kind: None, request_id: \"\" }"},
      {"format png and an unknown format",
       [] {
         // The named format prints as Png and the unlisted 7 as a number. The frame shows as a
         // list of byte values, not as text.
         return proto::debug_text(RenderResponse{std::nullopt, 1}) + " | " +
                proto::debug_text(RenderResponse{base::SharedBytes::copy_of("\x01\xFF"), 7});
       },
       "RenderResponse { frame: None, format: Png } | "
       "RenderResponse { frame: Some([1, 255]), format: 7 }"},
      {"error code names",
       [] {
         EnvError e;
         e.code = 13;
         // The quotes inside the message must come out escaped, or the text could not be split
         // back into fields by eye.
         e.message = "env \"closed\"";
         return proto::debug_text(e);
       },
       "EnvError { code: Closed, message: \"env \\\"closed\\\"\", is_recoverable: false, "
       "debug_info: \"\", interrupted_episodes: [] }"},
      {"episode record",
       [] {
         EpisodeMetadata e;
         e.seed = 0;
         e.cumulative_reward = -0.05;
         e.final_info.emplace();
         return proto::debug_text(e);
       },
       "EpisodeMetadata { episode_id: \"\", seed: Some(0), env_index: 0, step_count: 0, "
       "cumulative_reward: -0.05, terminated: false, truncated: false, start_timestamp_ns: 0, "
       "end_timestamp_ns: 0, final_info: Some(MetaMap { entries: {} }) }"},
      {"reset request lists",
       [] {
         ResetRequest r;
         r.seeds = {-1};
         r.env_indices = {0, 3};
         r.episode_ids = {"e"};
         return proto::debug_text(request(r, "grpc-req-1"));
       },
       "JoinRequest { kind: Some(Reset(ResetRequest { seeds: [-1], options: None, timeout_ms: 0, "
       "env_indices: [0, 3], episode_ids: [\"e\"] })), request_id: \"grpc-req-1\" }"},
      {"step reply with a short leaf and masks",
       [] {
         StepResponse s;
         // Leaves and masks are rendered differently: a leaf is an escaped byte string, b"ab\n",
         // while a mask is a list of numbers, [0, 1].
         s.observation = spaces_pb::SpaceValue{{base::SharedBytes::copy_of("ab\n")}};
         s.rewards = {1.0, 0.5};
         s.terminated_mask = base::SharedBytes::copy_of(std::string_view("\x00\x01", 2));
         return proto::debug_text(s);
       },
       "StepResponse { observation: Some(SpaceValue { leaves: [b\"ab\\n\"] }), rewards: [1.0, "
       "0.5], terminated_mask: [0, 1], truncated_mask: [], infos: None, completed_episodes: [], "
       "env_indices: [] }"},
  };
  for (const DebugRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.render(), row.expected);
  }
}

TEST(EnvPbDebug, LongPayloadsAreCutShort) {
  // The text of a reply must not grow with its payload: it lands in logs
  // and in error messages.
  auto render = [](std::size_t n) {
    StepResponse s;
    s.observation = spaces_pb::SpaceValue{{payload(n, 'x')}};
    s.terminated_mask = payload(n, 1);
    return proto::debug_text(reply(s, "r")) +
           proto::debug_text(RenderResponse{payload(n, 7), 1});
  };
  const std::string small = render(1000);
  // The size is printed for the leaf, the mask and the frame. Going from 1000 to 1300000 adds
  // three digits to each, which makes the 9.
  EXPECT_EQ(render(1'300'000).size(), small.size() + 9) << "only the size digits differ";
  EXPECT_NE(small.find("b\"" + std::string(32, 'x') + "\"... (1000 bytes)"), std::string::npos)
      << small;
  std::string ones = "[";
  // Builds the mask's visible part: the first 32 elements, each with its separator, after which
  // the marker takes the place of the rest.
  for (int i = 0; i < 32; ++i) ones += "1, ";
  EXPECT_NE(small.find(ones + "... (1000 bytes)]"), std::string::npos) << small;

  // Up to the limit a payload shows whole.
  EXPECT_EQ(proto::debug_text(RenderResponse{payload(32, 9), 0}).find("..."), std::string::npos);
}

}  // namespace env_pb_test
}  // namespace tavrel::wire::env_pb
