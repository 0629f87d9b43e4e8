// Environment contract records to and from the wire EnvSpec and EnvContract:
// the autoreset mapping, presence of spaces and metadata, defaults, and the
// order in which the received parts are checked.
#include "wire/contract_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "wire/env_pb.h"
#include "wire/proto_testing.h"
#include "wire/spec_conversion.h"

namespace tavrel::wire {
namespace contract_conversion_test {

using spaces::DType;

// A small valid space whose n tells one instance from another when records are compared.
spaces::SpaceSpec discrete(std::int64_t n) {
  spaces::SpaceSpec s;
  s.dtype = DType::Int64;
  s.kind = spaces::DiscreteKind{n, 0};
  return s;
}

// A Text that fails validation: min_length 0 when `which` is "min", else
// max_length 0, so two bad spaces give two different messages.
spaces_pb::SpaceSpec bad_wire_space(std::string_view which) {
  // With "min" the limits are -1 and 1, so only the lower one breaks its rule (>= 0). With any
  // other text they are 1 and 0, which breaks the rule that max_length is > 0. The error text
  // therefore shows which space was converted.
  spaces_pb::SpaceSpec w;
  w.dtype = static_cast<std::int32_t>(DType::Uint8);
  w.spec = which == "min" ? spaces_pb::TextSpec{-1, 1, ""} : spaces_pb::TextSpec{1, 0, ""};
  return w;
}

// Every field differs from its default (mode 1 instead of 3, 8 lanes instead of 0), so a
// conversion that drops a field shows up as an inequality in the round trip.
EnvContract full_contract() {
  EnvContract c;
  c.id = "CartPole-v1";
  c.action_space = discrete(2);
  spaces::SpaceSpec obs;
  obs.shape = {4};
  obs.dtype = DType::Float32;
  obs.kind = spaces::BoxKind{spaces::UniformBounds{-2.5, 2.5}};
  c.observation_space = obs;  // bounds exact in float32, so the round trip is exact
  c.metadata = InfoMap{{"render_fps", InfoValue(std::int64_t{50})}};
  c.render_mode = "rgb_array";
  c.autoreset_mode = kAutoresetNextStep;
  c.num_envs = 8;
  return c;
}

// Covers each accepted number and one refused number on either side of the range: 4 just above it
// and -1 just below.
TEST(AutoresetModeFromWire, MapsUnspecifiedToDisabledAndRefusesUnknownNumbers) {
  struct Row {
    std::int32_t number;
    // -100 marks a refusal; it is neither a mode nor one of the inputs, so it cannot be mistaken
    // for a result.
    std::int32_t mode;  // -100: refused
  };
  const Row rows[] = {{0, kAutoresetDisabled}, {1, kAutoresetNextStep}, {2, kAutoresetSameStep},
                      {3, kAutoresetDisabled}, {4, -100},                {-1, -100}};
  for (const Row& row : rows) {
    auto mode = autoreset_mode_from_wire(row.number);
    if (row.mode == -100) {
      ASSERT_FALSE(mode.has_value()) << row.number;
      // Compares the whole error, so its kind must match as well as the number in its text.
      EXPECT_EQ(mode.error(),
                ProtocolError::decode("unknown autoreset mode " + std::to_string(row.number)));
    } else {
      ASSERT_TRUE(mode.has_value()) << row.number;
      EXPECT_EQ(*mode, row.mode) << row.number;
    }
  }
}

// Goes through encoded bytes and not only through the structs, so the field tables of the nested
// messages are tested along with the conversions.
TEST(ContractConversion, RoundTripsThroughTheEncodedHandshakeReply) {
  const EnvContract contract = full_contract();
  env_pb::HandshakeResponse reply;
  reply.env_contract = contract_to_wire(contract);
  auto decoded = proto::decode_message<env_pb::HandshakeResponse>(
      testing::shared(proto::encode_to_vector(reply)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_TRUE(decoded->env_contract.has_value());
  auto back = contract_from_wire(*decoded->env_contract);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Full equality holds because the mode is 1, which passes unchanged; a record with mode 0 would
  // come back as 3 and differ.
  EXPECT_EQ(*back, contract);
}

// Mode 0 is the one number that the receiving side would change, so it is the value that shows
// whether the sending side maps too.
TEST(ContractConversion, ToWireCopiesTheAutoresetNumberUnmapped) {
  EnvContract contract;
  contract.autoreset_mode = 0;
  const core_pb::EnvContract wire = contract_to_wire(contract);
  EXPECT_EQ(wire.autoreset_mode, 0);
  ASSERT_TRUE(wire.spec.has_value()) << "the spec is always sent";
  EXPECT_FALSE(wire.spec->action_space.has_value());
  EXPECT_FALSE(wire.spec->metadata.has_value());
}

// The fields outside the spec must survive its absence. Mode 2 is used because it differs from the
// default 3, so a mode that was never copied would be noticed.
TEST(ContractFromWire, MissingSpecGivesAnEmptyIdAndNoSpaces) {
  core_pb::EnvContract wire;
  wire.render_mode = "human";
  wire.num_envs = 0;
  wire.autoreset_mode = 2;
  auto contract = contract_from_wire(wire);
  ASSERT_TRUE(contract.has_value()) << contract.error().message();
  EXPECT_EQ(contract->id, "");
  EXPECT_FALSE(contract->action_space.has_value());
  EXPECT_FALSE(contract->observation_space.has_value());
  EXPECT_FALSE(contract->metadata.has_value());
  EXPECT_EQ(contract->render_mode, "human");
  EXPECT_EQ(contract->num_envs, 0u) << "0 lanes is the caller's to judge";
  EXPECT_EQ(contract->autoreset_mode, kAutoresetSameStep);
}

// The message has two faults, mode 4 and a bad action space. Only the first one checked is
// reported, so the error text reveals the order.
TEST(ContractFromWire, ChecksTheAutoresetModeBeforeAnySpace) {
  core_pb::EnvContract wire;
  wire.autoreset_mode = 4;
  wire.spec = core_pb::EnvSpec{"x", bad_wire_space("min"), std::nullopt, std::nullopt};
  auto contract = contract_from_wire(wire);
  ASSERT_FALSE(contract.has_value());
  EXPECT_EQ(contract.error(), ProtocolError::decode("unknown autoreset mode 4"));
}

// Three calls narrow the order down: both spaces bad, only the observation space bad, then a good
// message without an action space.
TEST(EnvSpecFromWire, ConvertsTheActionSpaceFirstAndFillsDefaults) {
  auto both_bad = env_spec_from_wire(core_pb::EnvSpec{"x", bad_wire_space("min"), bad_wire_space("max"), {}});
  ASSERT_FALSE(both_bad.has_value());
  // The min_length text belongs to the action space; had the observation space been converted
  // first, the max_length text would appear.
  EXPECT_EQ(both_bad.error(), ProtocolError::decode("$: [Text] min_length must be >= 0"));

  auto obs_bad = env_spec_from_wire(core_pb::EnvSpec{"x", space_spec_to_wire(discrete(3)), bad_wire_space("max"), {}});
  ASSERT_FALSE(obs_bad.has_value()) << "a bad observation space fails after a good action space";
  EXPECT_EQ(obs_bad.error(), ProtocolError::decode("$: [Text] max_length must be > 0"));

  // The missing action space must not stop the observation space from being converted, and the
  // fields that EnvSpec does not carry must hold the record's defaults.
  auto good = env_spec_from_wire(core_pb::EnvSpec{"Pong", std::nullopt, space_spec_to_wire(discrete(3)), {}});
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(good->id, "Pong");
  EXPECT_FALSE(good->action_space.has_value());
  EXPECT_EQ(good->observation_space, discrete(3));
  EXPECT_EQ(good->render_mode, "");
  EXPECT_EQ(good->autoreset_mode, kAutoresetDisabled);
  EXPECT_EQ(good->num_envs, 0u);
}

// Follows empty metadata through the struct, the bytes and back, then checks the absent case,
// since the two differ only in presence and an encoder that skips empty values would merge them.
TEST(EnvSpecConversion, EmptyMetadataStaysPresentAndAbsentStaysAbsent) {
  EnvContract with_empty;
  with_empty.metadata = InfoMap{};
  const core_pb::EnvSpec wire = env_spec_to_wire(with_empty);
  ASSERT_TRUE(wire.metadata.has_value());
  EXPECT_TRUE(wire.metadata->entries.empty());

  // Through the bytes too: an empty MetaMap is still written as a field.
  env_pb::HandshakeResponse reply;
  // One lane and mode 1 are plain valid values, so the conversion back gets past the mode check
  // and the result depends on the metadata alone.
  reply.env_contract = core_pb::EnvContract{wire, 1, "", 1};
  auto decoded = proto::decode_message<env_pb::HandshakeResponse>(
      testing::shared(proto::encode_to_vector(reply)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  auto back = contract_from_wire(*decoded->env_contract);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->metadata.has_value());
  EXPECT_TRUE(back->metadata->empty());

  // A default record has no metadata, and none may appear on the way out or back.
  const core_pb::EnvSpec absent = env_spec_to_wire(EnvContract{});
  EXPECT_FALSE(absent.metadata.has_value());
  auto absent_back = env_spec_from_wire(absent);
  ASSERT_TRUE(absent_back.has_value());
  EXPECT_FALSE(absent_back->metadata.has_value());
}

}  // namespace contract_conversion_test
}  // namespace tavrel::wire
