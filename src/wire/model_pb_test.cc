// Behaviour of the tavrel.model.v1 messages: exact bytes of the Join
// envelopes (empty kinds, the ten timing and holding fields with presence
// and two-byte keys), seeds with presence, 32-bit fields reading the low
// bits of wider varints, open error codes, skipped numbers, decode error
// paths and the debug text that model clients quote to users.
#include "wire/model_pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wire/proto_testing.h"

namespace tavrel::wire::model_pb {
namespace model_pb_test {

// The codec test helpers of proto_testing.h.
using namespace testing;

// The id defaults to empty, which keeps request_id off the wire, so a row that passes just a kind
// sees the bytes of that kind alone. A bare message converts to the variant at the call.
JoinRequest request(JoinRequest::Kind kind, std::string id = "") {
  return testing::join_envelope<JoinRequest>(std::move(kind), std::move(id));
}

JoinResponse reply(JoinResponse::Kind kind, std::string id = "") {
  return testing::join_envelope<JoinResponse>(std::move(kind), std::move(id));
}

// The ten optional fields of JoinResponse with their numbers; a fault that
// swaps two of them or drops one from the table shows up per row.
struct TimingField {
  const char* name;
  // Written out in the rows by hand instead of read from the table under test, so a wrong number
  // there is noticed.
  std::uint32_t number;
  // Takes 64 bits for every row so that one loop can drive them all; the 32-bit members keep the
  // low half.
  std::function<void(JoinResponse&, std::uint64_t)> set;
  // Returns nullopt for an absent field, which the tests must tell apart from a present 0.
  std::function<std::optional<std::uint64_t>(const JoinResponse&)> get;
};

// Widens the value but keeps its presence: nullopt stays nullopt and a present 0 stays a present
// 0. This lets 32-bit and 64-bit members share one getter type.
template <class T>
std::optional<std::uint64_t> widen(const std::optional<T>& v) {
  return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

// The label and the member access come from the same macro argument, so a row cannot name one
// field and touch another. The cast takes its type from the member, which gives uint32_t for
// in_flight and held_episodes and uint64_t for the others.
#define TIMING_FIELD(field, number)                                                       \
  TimingField {                                                                            \
    #field, number,                                                                        \
        [](JoinResponse& r, std::uint64_t v) {                                             \
          r.field = static_cast<decltype(r.field)::value_type>(v);                         \
        },                                                                                 \
        [](const JoinResponse& r) { return widen(r.field); }                               \
  }

const std::vector<TimingField>& timing_fields() {
  // The rows stay in ascending field number, because OptionalsFollowTheKindInNumberOrder appends
  // its expected bytes in this order. The vector is built once and returned by reference, so a row
  // keeps one address across calls; EachOptionalKeepsPresentZero compares those addresses.
  static const std::vector<TimingField> fields = {
      TIMING_FIELD(endpoint_total_ns, 6), TIMING_FIELD(decode_ns, 11),
      TIMING_FIELD(user_ns, 12),          TIMING_FIELD(encode_ns, 13),
      TIMING_FIELD(queue_ns, 14),         TIMING_FIELD(in_flight, 15),
      TIMING_FIELD(adapter_ns, 16),       TIMING_FIELD(held_episodes, 17),
      TIMING_FIELD(held_state_bytes, 18),
  };
  return fields;
}

TEST(ModelPbEncode, WritesExactBytes) {
  // The expected bytes start with keys, computed as number * 8 + wire type. Length-delimited
  // fields have type 2 and varints type 0, so reset_adapter, number 8 in the reply, gives 8 * 8 +
  // 2 = 0x42.
  const std::vector<EncodeRow> rows = {
      {"empty kind is key and zero length",
       [] { return encoded(reply(ResolveAdapterResponse{})); }, bytes_of({0x0A, 0x00})},
      {"kind before request_id whatever its number",
       [] { return encoded(reply(ResetAdapterResponse{}, "r")); },
       bytes_of({0x42, 0x00, 0x2A, 0x01, 'r'})},
      {"grouped predict request is number 6, reset_adapter 7",
       [] {
         // The request numbers these kinds 6 and 7, giving keys 0x32 and 0x3A. In the reply they
         // are 7 and 8, so a table copied from one envelope to the other would fail here.
         return concat(encoded(request(GroupedPredictRequest{})),
                       encoded(request(ResetAdapterRequest{})));
       },
       bytes_of({0x32, 0x00, 0x3A, 0x00})},
      {"error member takes number 10", [] { return encoded(reply(ModelError{})); },
       bytes_of({0x52, 0x00})},
      {"result without outcome is a zero-length element",
       [] {
         // The outer key 0x3A carries two bytes, which are the key and zero length of the one
         // result. Dropping that empty element would shift the results against their groups.
         return encoded(reply(GroupedPredictResponse{{GroupedPredictResult{}}}));
       },
       bytes_of({0x3A, 0x02, 0x0A, 0x00})},
      {"seed 0 is written",
       [] { return encoded(EpisodeInfo{"", 0}); }, bytes_of({0x10, 0x00})},
      {"absent seed writes nothing", [] { return encoded(EpisodeInfo{}); }, {}},
      {"seed -1 is ten bytes", [] { return encoded(EpisodeInfo{"", -1}); },
       concat(bytes_of({0x10}), kMinusOne)},
      {"the last three fields take two-byte keys",
       [] {
         // From number 16 on, number * 8 no longer fits in the 7 bits of one varint byte: 16 gives
         // 128, written 80 01. The fields 17 and 18 give 88 01 and 90 01, each followed here by
         // its value.
         JoinResponse r;
         r.adapter_ns = 0;
         r.held_episodes = 1;
         r.held_state_bytes = 2;
         return encoded(r);
       },
       bytes_of({0x80, 0x01, 0x00, 0x88, 0x01, 0x01, 0x90, 0x01, 0x02})},
      {"queue_ns is 14 and in_flight 15 (unlike the environment reply)",
       [] {
         // Both are set to 0 to show that presence, not the value, decides what is written. The
         // keys are 14 * 8 = 0x70 and 15 * 8 = 0x78.
         JoinResponse r;
         r.queue_ns = 0;
         r.in_flight = 0;
         return encoded(r);
       },
       bytes_of({0x70, 0x00, 0x78, 0x00})},
      {"empty request_id is not written", [] { return encoded(reply(std::monostate{})); }, {}},
      {"no episode ids write nothing", [] { return encoded(ResetAdapterRequest{}); }, {}},
      {"an empty episode id is written",
       [] { return encoded(ResetAdapterRequest{std::nullopt, {""}}); },
       bytes_of({0x12, 0x00})},
      {"negative error code is sign-extended",
       [] { return encoded(ModelError{-1, "", false, ""}); },
       concat(bytes_of({0x08}), kMinusOne)},
      {"context copies nest with their lengths",
       [] {
         // Each one-letter string takes a key, a length and a byte, so the context body is 9 bytes
         // long, the 0x09 after its key. The two empty actions follow as 12 00 each.
         PredictResponse p;
         p.context = AdapterContext{"s", "e", "q"};
         p.actions = {spaces_pb::SpaceValue{}, spaces_pb::SpaceValue{}};
         return encoded(p);
       },
       bytes_of({0x0A, 0x09, 0x0A, 0x01, 's', 0x12, 0x01, 'e', 0x1A, 0x01, 'q', 0x12, 0x00, 0x12,
                 0x00})},
      {"resolve request fields in order",
       [] {
         ResolveAdapterRequest r;
         // Emplacing makes the spec present but empty, which is written as 12 00. The context
         // stays unset and writes nothing, so the output begins at field 2.
         r.env_spec.emplace();
         r.selected_workflow_edition = "x";
         r.execution_horizon = 1;
         return encoded(r);
       },
       bytes_of({0x12, 0x00, 0x1A, 0x01, 'x', 0x20, 0x01})},
  };
  // Both sides are compared as hex text so that a mismatch prints readable bytes. The expectation
  // does not stop the loop, so the remaining rows still run.
  for (const EncodeRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(hex(row.encode()), hex(row.expected));
  }
}

TEST(ModelPbEncode, OptionalsFollowTheKindInNumberOrder) {
  JoinResponse r = reply(CloseParticipantResponse{}, "a");
  std::vector<std::byte> expected = bytes_of({0x22, 0x00, 0x2A, 0x01, 'a'});
  // The values count up from 1 so that two swapped fields produce different bytes; with equal
  // values just the keys could tell.
  std::uint64_t value = 1;
  for (const TimingField& f : timing_fields()) {
    f.set(r, value);
    // The writer appends to the expected bytes, building key and value from the row without using
    // the message table.
    ProtoWriter w(expected);
    w.put_key(f.number, WireType::Varint);
    w.put_varint(value++);
  }
  EXPECT_EQ(hex(encoded(r)), hex(expected));
}

TEST(ModelPbDecode, EachOptionalKeepsPresentZero) {
  for (const TimingField& f : timing_fields()) {
    SCOPED_TRACE(f.name);
    JoinResponse r = reply(PredictResponse{}, "model-grpc-req-1");
    // The kind and id are filled in as well, so the comparison after the round trip covers the
    // whole envelope and not the timing field alone.
    f.set(r, 0);
    JoinResponse back = decoded<JoinResponse>(encoded(r));
    EXPECT_EQ(back, r);
    for (const TimingField& other : timing_fields()) {
      // Rows are told apart by address, which works because both loops walk the same static
      // vector. The field that was set must come back as 0 and the rest as absent.
      EXPECT_EQ(other.get(back), &other == &f ? std::optional<std::uint64_t>(0) : std::nullopt)
          << other.name;
    }
  }
  // None sent: all absent.
  JoinResponse none = decoded<JoinResponse>(bytes_of({0x0A, 0x00}));
  for (const TimingField& f : timing_fields()) EXPECT_FALSE(f.get(none).has_value()) << f.name;
  EXPECT_TRUE(std::holds_alternative<ResolveAdapterResponse>(none.kind));
}

TEST(ModelPbDecode, ThirtyTwoBitFieldsKeepTheLowBits) {
  // A varint stores 7 bits per byte, lowest first. Four bytes of 0x80 add nothing but continue the
  // number, and the fifth adds 0x10 << 28 = 2^32, whose low 32 bits are all zero.
  const auto two_to_32 = bytes_of({0x80, 0x80, 0x80, 0x80, 0x10});
  EXPECT_EQ(decoded<JoinResponse>(concat(bytes_of({0x78}), two_to_32)).in_flight,
            std::optional<std::uint32_t>(0));
  // Field 17 needs the two-byte key 88 01. The field must be present with value 0, not absent,
  // once the high bits are dropped.
  EXPECT_EQ(decoded<JoinResponse>(concat(bytes_of({0x88, 0x01}), two_to_32)).held_episodes,
            std::optional<std::uint32_t>(0));
  EXPECT_EQ(decoded<ResolveAdapterRequest>(concat(bytes_of({0x20}), two_to_32)).execution_horizon,
            0u);
  // 2^32 + 5 keeps 5; the 64-bit neighbours keep the whole value.
  const auto plus_five = bytes_of({0x85, 0x80, 0x80, 0x80, 0x10});
  EXPECT_EQ(decoded<JoinResponse>(concat(bytes_of({0x78}), plus_five)).in_flight,
            std::optional<std::uint32_t>(5));
  EXPECT_EQ(decoded<JoinResponse>(concat(bytes_of({0x80, 0x01}), plus_five)).adapter_ns,
            std::optional<std::uint64_t>((1ull << 32) + 5));
  // The error code keeps the low 32 bits as a signed number.
  EXPECT_EQ(decoded<ModelError>(concat(bytes_of({0x08}), kMinusOne)).code, -1);
}

TEST(ModelPbDecode, EmptyKindsAndOutcomesStayDistinctFromUnset) {
  EXPECT_TRUE(std::holds_alternative<ResolveAdapterResponse>(
      decoded<JoinResponse>(bytes_of({0x0A, 0x00})).kind));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded<JoinResponse>({}).kind));

  // The reply holds six bytes of results: 0A 00 is a result with no outcome, and 0A 02 12 00 is
  // one whose error member is present but empty.
  auto grouped = decoded<JoinResponse>(bytes_of({0x3A, 0x06, 0x0A, 0x00, 0x0A, 0x02, 0x12, 0x00}));
  ASSERT_TRUE(std::holds_alternative<GroupedPredictResponse>(grouped.kind));
  const auto& results = std::get<GroupedPredictResponse>(grouped.kind).results;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(results[0].outcome));
  EXPECT_TRUE(std::holds_alternative<ModelError>(results[1].outcome));

  auto info = decoded<EpisodeInfo>(bytes_of({0x10, 0x00}));
  EXPECT_EQ(info.seed, std::optional<std::int64_t>(0));
  EXPECT_EQ(decoded<EpisodeInfo>(concat(bytes_of({0x10}), kMinusOne)).seed,
            std::optional<std::int64_t>(-1));
  EXPECT_FALSE(decoded<EpisodeInfo>({}).seed.has_value());

  // A zero-length element still counts, so the list has one empty string instead of being empty.
  EXPECT_EQ(decoded<ResetAdapterRequest>(bytes_of({0x12, 0x00})).episode_ids,
            std::vector<std::string>{""});
}

TEST(ModelPbDecode, MergeAndReplaceRules) {
  // predict twice: the context of the first, an episode from each.
  auto merged = decoded<JoinRequest>(bytes_of(
      {0x12, 0x05, 0x0A, 0x03, 0x0A, 0x01, 's', 0x12, 0x04, 0x1A, 0x02, 0x0A, 0x00}));
  // The first occurrence carries just the context and the second just one episode with an empty
  // id. Finding both afterwards shows that a repeated member of the same kind is merged, since
  // replacing it would lose the context.
  ASSERT_TRUE(std::holds_alternative<PredictRequest>(merged.kind));
  const auto& predict = std::get<PredictRequest>(merged.kind);
  EXPECT_EQ(predict.context, (AdapterContext{"s", "", ""}));
  EXPECT_EQ(predict.episode_info.size(), 1u);

  // The singular context arriving twice merges field by field.
  auto context = decoded<ReleaseAdapterRequest>(
      bytes_of({0x0A, 0x03, 0x0A, 0x01, 's', 0x0A, 0x03, 0x12, 0x01, 'e'}));
  // The second context has no session_id, so the "s" from the first one stays.
  EXPECT_EQ(context.context, (AdapterContext{"s", "e", ""}));

  // An outcome of the other member replaces the first.
  auto result = decoded<GroupedPredictResult>(bytes_of({0x12, 0x02, 0x08, 0x04, 0x0A, 0x00}));
  // The bytes hold an error with code 4 and then an empty response. The member that comes last on
  // the wire is the one kept.
  EXPECT_TRUE(std::holds_alternative<PredictResponse>(result.outcome));
}

TEST(ModelPbDecode, UnknownNumbersAndCodes) {
  // Field 9 and 19 of the reply, 8 of the request and 3 of a result are skipped.
  auto r = decoded<JoinResponse>(bytes_of({0x48, 0x01, 0x98, 0x01, 0x01, 0x2A, 0x01, 'x'}));
  // Comparing the whole record shows that the skipped fields left no trace and that reading
  // resumed at the right byte for request_id.
  EXPECT_EQ(r, reply(std::monostate{}, "x"));
  // Number 8 is reset_adapter in the reply but belongs to no field of the request, so the same
  // bytes mean nothing here.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      decoded<JoinRequest>(bytes_of({0x42, 0x00})).kind));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      decoded<GroupedPredictResult>(bytes_of({0x1A, 0x00})).outcome));

  auto error = decoded<ModelError>(bytes_of({0x08, 0x07}));
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(hex(encoded(error)), "08 07");
}

TEST(ModelPbDecode, FailuresNameTheirPath) {
  const std::string prefix = "failed to decode Protobuf message: ";
  const std::vector<FailureRow> rows = {
      {"session id inside a predict inside a join request",
       [] {
         // The nesting is predict (12 05), context (0A 03) and a one-byte session_id holding 0xFF,
         // a byte that does not occur in UTF-8. The path in the message runs from the innermost
         // field outwards.
         return decode_failure<JoinRequest>(bytes_of({0x12, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xFF}));
       },
       prefix + "AdapterContext.session_id: PredictRequest.context: JoinRequest.kind: invalid "
                "string value: data is not UTF-8 encoded"},
      {"error inside a grouped result names the outcome",
       [] {
         // Inside the error, key 0x0A means field 1 as length-delimited, but the code is a varint.
         // The path names the oneof, "outcome", and not the member that was being read.
         return decode_failure<JoinResponse>(
             bytes_of({0x3A, 0x06, 0x0A, 0x04, 0x12, 0x02, 0x0A, 0x00}));
       },
       prefix + "ModelError.code: GroupedPredictResult.outcome: GroupedPredictResponse.results: "
                "JoinResponse.kind: invalid wire type: LengthDelimited (expected Varint)"},
      {"in_flight as a fixed64",
       [] { return decode_failure<JoinResponse>(bytes_of({0x79, 0, 0, 0, 0, 0, 0, 0, 0})); },
       prefix + "JoinResponse.in_flight: invalid wire type: SixtyFourBit (expected Varint)"},
      {"an action leaf longer than the reply",
       [] {
         // The action is three bytes long and its leaf claims five, with one byte left after the
         // leaf's own key and length.
         return decode_failure<PredictResponse>(bytes_of({0x12, 0x03, 0x0A, 0x05, 0x00}));
       },
       prefix + "SpaceValue.leaves: PredictResponse.actions: buffer underflow"},
      {"env spec's space inside a resolve request",
       [] {
         return decode_failure<JoinRequest>(
             bytes_of({0x0A, 0x09, 0x12, 0x07, 0x12, 0x05, 0x5A, 0x03, 0x0A, 0x01, 0x00}));
       },
       prefix + "DiscreteSpec.n: SpaceSpec.spec: EnvSpec.action_space: "
                "ResolveAdapterRequest.env_spec: JoinRequest.kind: invalid wire type: "
                "LengthDelimited (expected Varint)"},
      {"key above 2^32-1",
       [] {
         // The key itself decodes to 2^32, beyond the 32-bit range of keys. No field is known at
         // that point, so the message carries no path.
         return decode_failure<JoinResponse>(bytes_of({0x80, 0x80, 0x80, 0x80, 0x10}));
       },
       prefix + "invalid key value: 4294967296"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.decode(), row.expected);
  }
}

TEST(ModelPbDecode, FailureLeavesTheTargetUntouched) {
  JoinResponse target = reply(ResolveAdapterResponse{}, "keep");
  // The first field is valid and would set request_id to "x". The second, in_flight, ends on a
  // byte whose continuation bit promises another. The target must keep "keep" even though the
  // fault comes after a good field.
  auto ok = proto::merge_message(target, shared(bytes_of({0x2A, 0x01, 'x', 0x78, 0x80})));
  EXPECT_FALSE(ok.has_value());
  EXPECT_EQ(target, reply(ResolveAdapterResponse{}, "keep"));
}

TEST(ModelPbLengths, PredictCountsAreTheEncodedLengths) {
  PredictRequest request;
  request.context = AdapterContext{"session", "env", "model-grpc-req-9"};
  // A leaf of 20000 bytes needs a three-byte length, as two varint bytes reach 16383. Counting all
  // lengths as one byte would show up here, as would miscounting the present seed 0 or the absent
  // one.
  request.observation = spaces_pb::SpaceValue{
      {base::SharedBytes::from_vector(std::vector<std::byte>(20000, std::byte{3}))}};
  request.episode_info = {EpisodeInfo{"e", 0}, EpisodeInfo{"f", std::nullopt}};
  EXPECT_EQ(predict_request_encoded_len(request), proto::encode_to_vector(request).size());

  PredictResponse response;
  response.context = request.context;
  // The second frame is empty and still has to be counted with its key and length.
  response.actions = {spaces_pb::SpaceValue{{base::SharedBytes::copy_of("ab")}},
                      spaces_pb::SpaceValue{}};
  EXPECT_EQ(predict_response_encoded_len(response), proto::encode_to_vector(response).size());
}

TEST(ModelPbDebug, StructLikeForm) {
  const std::vector<DebugRow> rows = {
      {"grouped result without outcome",
       [] { return proto::debug_text(GroupedPredictResult{}); },
       "GroupedPredictResult { outcome: None }"},
      {"empty messages render as their name",
       [] {
         return proto::debug_text(ResolveAdapterResponse{}) + " " +
                proto::debug_text(ReleaseAdapterResponse{}) + " " +
                proto::debug_text(ResetAdapterResponse{}) + " " +
                proto::debug_text(CloseParticipantResponse{});
       },
       "ResolveAdapterResponse ReleaseAdapterResponse ResetAdapterResponse "
       "CloseParticipantResponse"},
      {"resolve reply kind, timings in wire order",
       [] {
         // Unlike the encoding, debug text lists absent fields too, as None, and shows a present
         // zero as Some(0).
         JoinResponse r = reply(ResolveAdapterResponse{}, "model-grpc-req-1");
         r.decode_ns = 0;
         r.in_flight = 3;
         return proto::debug_text(r);
       },
       "JoinResponse { kind: Some(ResolveAdapter(ResolveAdapterResponse)), request_id: "
       "\"model-grpc-req-1\", endpoint_total_ns: None, decode_ns: Some(0), user_ns: None, "
       "encode_ns: None, queue_ns: None, in_flight: Some(3), adapter_ns: None, held_episodes: "
       "None, held_state_bytes: None }"},
      {"error codes by name or number",
       [] {
         // Code 2 has a name and 7 has none, so the second error prints the bare number. The tab
         // in debug_info must come out escaped.
         return proto::debug_text(ModelError{2, "bad", true, ""}) + " " +
                proto::debug_text(ModelError{7, "", false, "x\ty"});
       },
       "ModelError { code: InvalidRequest, message: \"bad\", is_recoverable: true, debug_info: "
       "\"\" } ModelError { code: 7, message: \"\", is_recoverable: false, debug_info: "
       "\"x\\ty\" }"},
      {"grouped outcomes",
       [] {
         GroupedPredictResponse g;
         g.results.resize(2);
         g.results[0].outcome = ModelError{13, "", false, ""};
         g.results[1].outcome = PredictResponse{};
         return proto::debug_text(g);
       },
       "GroupedPredictResponse { results: [GroupedPredictResult { outcome: Some(Error(ModelError "
       "{ code: Closed, message: \"\", is_recoverable: false, debug_info: \"\" })) }, "
       "GroupedPredictResult { outcome: Some(Response(PredictResponse { context: None, actions: "
       "[] })) }] }"},
      {"predict request with context, leaf and seeds",
       [] {
         PredictRequest p;
         p.context = AdapterContext{"s", "e", "r"};
         // The escape ends before the z, which is not a hex digit, so the leaf holds two bytes:
         // one unprintable, shown as \x01, and one shown as itself.
         p.observation = spaces_pb::SpaceValue{{base::SharedBytes::copy_of("\x01z")}};
         p.episode_info = {EpisodeInfo{"ep", -1}, EpisodeInfo{}};
         return proto::debug_text(request(p, "q"));
       },
       "JoinRequest { kind: Some(Predict(PredictRequest { context: Some(AdapterContext { "
       "session_id: \"s\", env_id: \"e\", request_id: \"r\" }), observation: Some(SpaceValue { "
       "leaves: [b\"\\x01z\"] }), episode_info: [EpisodeInfo { episode_id: \"ep\", seed: "
       "Some(-1) }, EpisodeInfo { episode_id: \"\", seed: None }] })), request_id: \"q\" }"},
      {"resolve request with its horizon",
       [] {
         ResolveAdapterRequest r;
         r.execution_horizon = 4;
         return proto::debug_text(r);
       },
       "ResolveAdapterRequest { context: None, env_spec: None, selected_workflow_edition: \"\", "
       "execution_horizon: 4 }"},
      {"wrapper around the core base",
       [] {
         ShutdownRequest s;
         // The wrapper and the message it wraps share a name, so the expected text shows
         // ShutdownRequest twice, one inside the other.
         s.base = core_pb::ShutdownRequest{"bye"};
         return proto::debug_text(s);
       },
       "ShutdownRequest { base: Some(ShutdownRequest { reason: \"bye\" }) }"},
  };
  for (const DebugRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.render(), row.expected);
  }
}

TEST(ModelPbDebug, ActionFramesAreCutShort) {
  auto render = [](std::size_t n) {
    PredictResponse p;
    p.actions = {spaces_pb::SpaceValue{
        {base::SharedBytes::from_vector(std::vector<std::byte>(n, std::byte{'a'}))}}};
    return proto::debug_text(reply(p));
  };
  // The two texts may differ just in the byte count they quote: 100 has three digits and 1000000
  // has seven, hence the 4. A longer excerpt for the bigger leaf would break the equality.
  EXPECT_EQ(render(100).size() + 4, render(1'000'000).size());
  EXPECT_NE(render(100).find("\"... (100 bytes)"), std::string::npos) << render(100);
}

}  // namespace model_pb_test
}  // namespace tavrel::wire::model_pb
