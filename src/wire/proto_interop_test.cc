// Interoperability with libprotobuf, used as an oracle: for a generated
// corpus of records, the bytes this codec writes parse with libprotobuf into
// the same field values (and leave nothing unknown), and the bytes
// libprotobuf writes for them decode with this codec into equal records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tavrel/core/v1/core.pb.h"
#include "tavrel/spaces/v1/spaces.pb.h"
#include "wire/core_pb.h"
#include "wire/proto_testing.h"
#include "wire/spaces_pb.h"

namespace tavrel::wire {
namespace proto_interop_test {

namespace opb = ::tavrel::spaces::v1;
namespace ocore = ::tavrel::core::v1;
using namespace spaces_pb;
using namespace core_pb;

// ---- records from the oracle's messages ----

Bytes bytes_from(const std::string& s) {
  // The length comes from `s.size()`, so embedded zero bytes survive. Each char maps to the byte
  // with the same bits, whether char is signed or not.
  Bytes out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::byte>(s[i]);
  return out;
}

SpaceSpec from_oracle(const opb::SpaceSpec& o);

BoxSpec from_oracle(const opb::BoxSpec& o) {
  BoxSpec b;
  // The oneof case picks the alternative, not the value, so an explicit `unbounded = false` stays
  // distinct from a box with no bounds. When nothing is set, `b.bounds` keeps its default.
  switch (o.bounds_case()) {
    case opb::BoxSpec::kUnbounded: b.bounds = o.unbounded(); break;
    case opb::BoxSpec::kUniform:
      b.bounds = UniformBounds{bytes_from(o.uniform().low()), bytes_from(o.uniform().high())};
      break;
    case opb::BoxSpec::kElementwise:
      b.bounds = ElementwiseBounds{bytes_from(o.elementwise().low()),
                                   bytes_from(o.elementwise().high())};
      break;
    case opb::BoxSpec::BOUNDS_NOT_SET: break;
  }
  return b;
}

SpaceSpec from_oracle(const opb::SpaceSpec& o) {
  SpaceSpec s;
  s.shape.assign(o.shape().begin(), o.shape().end());
  s.dtype = o.dtype();
  // At most one case is set, and each branch builds the matching alternative. Dict and tuple
  // members recurse through this same function, so nesting in the record follows nesting in the
  // message.
  switch (o.spec_case()) {
    case opb::SpaceSpec::kBox: s.spec = from_oracle(o.box()); break;
    case opb::SpaceSpec::kDiscrete:
      s.spec = DiscreteSpec{o.discrete().n(), o.discrete().start()};
      break;
    // This alternative takes no values from the message. Assigning it still matters, because
    // leaving `s.spec` alone would make it look like a spec that was never set.
    case opb::SpaceSpec::kMultiBinary: s.spec = MultiBinarySpec{}; break;
    case opb::SpaceSpec::kMultiDiscrete:
      s.spec = MultiDiscreteSpec{{o.multi_discrete().nvec().begin(), o.multi_discrete().nvec().end()},
                                 {o.multi_discrete().start().begin(), o.multi_discrete().start().end()}};
      break;
    case opb::SpaceSpec::kText:
      s.spec = TextSpec{o.text().min_length(), o.text().max_length(), o.text().charset()};
      break;
    case opb::SpaceSpec::kDict: {
      DictSpec d;
      // Keys and member spaces are two parallel lists on the wire. They are copied separately and
      // their lengths are not compared, so a mismatch reaches the equality check unchanged.
      d.keys.assign(o.dict().keys().begin(), o.dict().keys().end());
      for (const auto& member : o.dict().spaces()) d.spaces.push_back(from_oracle(member));
      s.spec = std::move(d);
      break;
    }
    case opb::SpaceSpec::kTuple: {
      TupleSpec t;
      for (const auto& member : o.tuple().spaces()) t.spaces.push_back(from_oracle(member));
      s.spec = std::move(t);
      break;
    }
    case opb::SpaceSpec::SPEC_NOT_SET: break;
  }
  return s;
}

SpaceValue from_oracle(const opb::SpaceValue& o) {
  SpaceValue v;
  for (const auto& leaf : o.leaves()) v.leaves.push_back(base::SharedBytes::copy_of(leaf));
  return v;
}

// Values and maps contain each other, so this declaration must come first: the `kMap` case below
// calls the map overload before its definition.
MetaMap from_oracle(const opb::MetaMap& o);

MetaValue from_oracle(const opb::MetaValue& o) {
  MetaValue v;
  switch (o.kind_case()) {
    case opb::MetaValue::kInteger: v.kind = o.integer(); break;
    case opb::MetaValue::kNumber: v.kind = o.number(); break;
    case opb::MetaValue::kText: v.kind = o.text(); break;
    // The generated accessor ends in an underscore because `bool` is a C++ keyword.
    case opb::MetaValue::kBool: v.kind = o.bool_(); break;
    case opb::MetaValue::kBytes: v.kind = bytes_from(o.bytes()); break;
    case opb::MetaValue::kList: {
      MetaList list;
      for (const auto& item : o.list().items()) list.items.push_back(from_oracle(item));
      v.kind = std::move(list);
      break;
    }
    case opb::MetaValue::kMap: v.kind = from_oracle(o.map()); break;
    case opb::MetaValue::KIND_NOT_SET: break;
  }
  return v;
}

MetaMap from_oracle(const opb::MetaMap& o) {
  MetaMap m;
  // Keys of a protobuf map are unique, so `emplace` drops no entry here.
  for (const auto& [k, v] : o.entries()) m.entries.emplace(k, from_oracle(v));
  return m;
}

template <class OracleMap>
StringMap string_map_from(const OracleMap& o) {
  return StringMap(o.begin(), o.end());
}

EnvSpec from_oracle(const ocore::EnvSpec& o) {
  EnvSpec s;
  s.id = o.id();
  // Presence is tested first because reading an absent submessage yields a default instance.
  // Without the test, a missing space would turn into a present but empty one and compare unequal.
  if (o.has_action_space()) s.action_space = from_oracle(o.action_space());
  if (o.has_observation_space()) s.observation_space = from_oracle(o.observation_space());
  if (o.has_metadata()) s.metadata = from_oracle(o.metadata());
  return s;
}

EnvContract from_oracle(const ocore::EnvContract& o) {
  EnvContract c;
  if (o.has_spec()) c.spec = from_oracle(o.spec());
  c.num_envs = o.num_envs();
  c.render_mode = o.render_mode();
  c.autoreset_mode = o.autoreset_mode();
  return c;
}

PeerInfo from_oracle(const ocore::PeerInfo& o) {
  // The values are matched to members by position. Seven of them are strings, so two swapped
  // arguments would still compile and only show up as unequal records.
  return PeerInfo{o.component(),  o.package_version(), o.language(),
                  o.language_version(), o.os(), o.os_version(), o.arch(),
                  string_map_from(o.framework_versions()), string_map_from(o.extra())};
}

HandshakeRequest from_oracle(const ocore::HandshakeRequest& o) {
  HandshakeRequest r;
  r.protocol_generation = o.protocol_generation();
  if (o.has_peer_info()) r.peer_info = from_oracle(o.peer_info());
  r.capabilities = string_map_from(o.capabilities());
  r.supported_workflow_editions.assign(o.supported_workflow_editions().begin(),
                                       o.supported_workflow_editions().end());
  return r;
}

HandshakeResponse from_oracle(const ocore::HandshakeResponse& o) {
  HandshakeResponse r;
  r.compatible = o.compatible();
  if (o.has_peer_info()) r.peer_info = from_oracle(o.peer_info());
  r.capabilities = string_map_from(o.capabilities());
  r.supported_workflow_editions.assign(o.supported_workflow_editions().begin(),
                                       o.supported_workflow_editions().end());
  // An error message that is set but empty differs from none at all, and the corpus produces both,
  // so presence has to be carried over.
  if (o.has_error_message()) r.error_message = o.error_message();
  return r;
}

ShutdownRequest from_oracle(const ocore::ShutdownRequest& o) { return {o.reason()}; }
ShutdownResponse from_oracle(const ocore::ShutdownResponse& o) {
  return {o.accepted(), o.message()};
}

// ---- the generated corpus ----

class Corpus {
 public:
  // A fixed seed gives the same engine output on every run, so a failing record can be reproduced
  // by running the same test again.
  explicit Corpus(std::uint64_t seed) : rng_(seed) {}

  // True about once in `one_in` draws: half the time by default, a quarter of the time for
  // `coin(4)`.
  bool coin(int one_in = 2) { return pick(one_in) == 0; }
  // Gives 0 to n - 1. `n` must be positive: zero would divide by zero, and a negative value would
  // convert to a huge divisor.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // Half the draws come from values where the varint length or sign handling changes: 127 fits in
  // one byte, 128 needs two, and negative numbers take ten. The index range must match the eight
  // entries.
  std::int64_t int64() {
    static constexpr std::int64_t kEdges[] = {0, 1, -1, 127, 128, 300,
                                              std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max()};
    return coin() ? kEdges[pick(8)] : static_cast<std::int64_t>(rng_());
  }
  std::uint32_t uint32() { return coin() ? static_cast<std::uint32_t>(pick(3)) * 0xFFFFFFFFu / 2 : static_cast<std::uint32_t>(rng_()); }
  // Three quarters of the draws fall just inside or around the declared range: with `declared` =
  // 3, pick(6) - 1 gives -1 to 4. The rest are arbitrary 32-bit numbers, so undeclared and
  // negative values are exercised as well.
  std::int32_t enum_number(int declared) {
    return coin(4) ? static_cast<std::int32_t>(rng_()) : pick(declared + 3) - 1;
  }
  double number() {
    static constexpr double kEdges[] = {0.0, -0.0, 1.5, -1e300, 5e-324,
                                        std::numeric_limits<double>::infinity()};
    // The mask clears the sign bit and the lowest exponent bit. The exponent can then never be all
    // ones, which rules out NaN, a value that would not compare equal to itself after a round
    // trip.
    return coin() ? kEdges[pick(6)] : std::bit_cast<double>(rng_() & 0x7FEFFFFFFFFFFFFFull);
  }
  // Joins zero to three pieces, each valid UTF-8 with characters of one to four bytes, so the
  // result is valid too. It must be, since both decoders refuse invalid text. Empty strings are
  // common.
  std::string text() {
    static const char* kPieces[] = {"", "a", "é", "日本", "\x01", " ", "key", "🙂"};
    std::string out;
    for (int i = pick(4); i > 0; --i) out += kPieces[pick(8)];
    return out;
  }
  std::string raw_bytes() {
    // Lengths run from 0 to 39, with empty payloads made more likely. The contents are arbitrary
    // bytes, including zero and invalid UTF-8, so this suits bytes fields but not text.
    std::string out(static_cast<std::size_t>(pick(4) == 0 ? 0 : pick(40)), '\0');
    for (char& c : out) c = static_cast<char>(rng_());
    return out;
  }
  Bytes bytes() { return bytes_from(raw_bytes()); }

  // `depth` bounds the nesting: the dict and tuple cases can be drawn only above 0 and pass `depth
  // - 1` to their members, so the recursion ends. With depth 0 just the first six cases remain.
  SpaceSpec space_spec(int depth) {
    SpaceSpec s;
    for (int i = pick(4); i > 0; --i) s.shape.push_back(int64());
    s.dtype = enum_number(12);
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: break;
      case 1: {
        BoxSpec b;
        switch (pick(4)) {
          // Leaves a box whose bounds are unset, which must stay different from a spec that is not
          // set at all.
          case 0: break;
          case 1: b.bounds = coin(); break;
          case 2: b.bounds = UniformBounds{bytes(), bytes()}; break;
          case 3: b.bounds = ElementwiseBounds{bytes(), bytes()}; break;
        }
        s.spec = b;
        break;
      }
      case 2: s.spec = DiscreteSpec{int64(), int64()}; break;
      case 3: s.spec = MultiBinarySpec{}; break;
      case 4: {
        MultiDiscreteSpec m;
        // The two lists get independent lengths of 0 to 3, so either can be empty while the other
        // is not.
        for (int i = pick(4); i > 0; --i) m.nvec.push_back(int64());
        for (int i = pick(4); i > 0; --i) m.start.push_back(int64());
        s.spec = m;
        break;
      }
      case 5: s.spec = TextSpec{int64(), int64(), text()}; break;
      case 6: {
        DictSpec d;
        // Key and member counts are drawn separately, and keys may repeat or be empty. Such a dict
        // need not make sense as a space; it only has to survive encoding and decoding.
        for (int i = pick(3); i > 0; --i) d.keys.push_back(text());
        for (int i = pick(3); i > 0; --i) d.spaces.push_back(space_spec(depth - 1));
        s.spec = std::move(d);
        break;
      }
      case 7: {
        TupleSpec t;
        for (int i = pick(3); i > 0; --i) t.spaces.push_back(space_spec(depth - 1));
        s.spec = std::move(t);
        break;
      }
    }
    return s;
  }

  SpaceValue space_value() {
    SpaceValue v;
    for (int i = pick(4); i > 0; --i) v.leaves.push_back(base::SharedBytes::copy_of(raw_bytes()));
    return v;
  }

  // A list or a map costs one level. The map passes its own depth on to its values unchanged, so
  // meta_value(1) can hold a map whose values are all scalars, bytes or unset.
  MetaValue meta_value(int depth) {
    MetaValue v;
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: break;
      case 1: v.kind = int64(); break;
      case 2: v.kind = number(); break;
      case 3: v.kind = text(); break;
      case 4: v.kind = coin(); break;
      case 5: v.kind = bytes(); break;
      case 6: {
        MetaList list;
        for (int i = pick(3); i > 0; --i) list.items.push_back(meta_value(depth - 1));
        v.kind = std::move(list);
        break;
      }
      case 7: v.kind = meta_map(depth - 1); break;
    }
    return v;
  }

  MetaMap meta_map(int depth) {
    MetaMap m;
    // `text()` can return the same key twice. The later value then replaces the earlier one, so
    // the map may end up smaller than the number drawn.
    for (int i = pick(4); i > 0; --i) m.entries.insert_or_assign(text(), meta_value(depth));
    return m;
  }

  StringMap string_map() {
    StringMap m;
    // C++ does not fix which argument is evaluated first, so compilers may differ on which draw
    // becomes the key.
    for (int i = pick(3); i > 0; --i) m.insert_or_assign(text(), text());
    return m;
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (int i = pick(3); i > 0; --i) out.push_back(text());
    return out;
  }

  EnvSpec env_spec() {
    EnvSpec s;
    s.id = text();
    if (coin()) s.action_space = space_spec(2);
    if (coin()) s.observation_space = space_spec(2);
    if (coin()) s.metadata = meta_map(2);
    return s;
  }

  EnvContract env_contract() {
    EnvContract c;
    if (coin(4) != 0) c.spec = env_spec();
    c.num_envs = uint32();
    c.render_mode = text();
    c.autoreset_mode = enum_number(3);
    return c;
  }

  PeerInfo peer_info() {
    return PeerInfo{text(), text(), text(), text(), text(), text(), text(), string_map(),
                    string_map()};
  }

  HandshakeRequest handshake_request() {
    HandshakeRequest r;
    r.protocol_generation = text();
    if (coin()) r.peer_info = peer_info();
    r.capabilities = string_map();
    r.supported_workflow_editions = texts();
    return r;
  }

  HandshakeResponse handshake_response() {
    HandshakeResponse r;
    r.compatible = coin();
    if (coin()) r.peer_info = peer_info();
    r.capabilities = string_map();
    r.supported_workflow_editions = texts();
    if (coin()) r.error_message = text();
    return r;
  }

 private:
  // Every generator advances this one engine, so adding, removing or reordering a draw changes all
  // later records of that corpus.
  std::mt19937_64 rng_;
};

// Iterations per test. Each test seeds its own corpus, so the tests do not affect each other's
// records.
constexpr int kCorpusSize = 400;

// Both directions for one record.
template <class Oracle, class Record>
void check_both_ways(const Record& record) {
  // `from_oracle` is an overload set and cannot be passed by name; the lambda's parameter type
  // selects the overload. Callers name `Oracle` explicitly, while `Record` is deduced.
  testing::check_oracle_both_ways<Oracle>(record, [](const Oracle& o) { return from_oracle(o); });
}

TEST(ProtoInterop, SpaceSpecs) {
  Corpus corpus(1);
  for (int i = 0; i < kCorpusSize; ++i) check_both_ways<opb::SpaceSpec>(corpus.space_spec(3));
}

TEST(ProtoInterop, SpaceValues) {
  Corpus corpus(2);
  for (int i = 0; i < kCorpusSize; ++i) check_both_ways<opb::SpaceValue>(corpus.space_value());
}

TEST(ProtoInterop, MetaTrees) {
  Corpus corpus(3);
  for (int i = 0; i < kCorpusSize; ++i) {
    check_both_ways<opb::MetaValue>(corpus.meta_value(3));
    check_both_ways<opb::MetaMap>(corpus.meta_map(2));
  }
}

// Env specs and peer info have no check of their own here; they are covered as members of the
// contract and handshake records.
TEST(ProtoInterop, CoreMessages) {
  Corpus corpus(4);
  for (int i = 0; i < kCorpusSize; ++i) {
    check_both_ways<ocore::EnvContract>(corpus.env_contract());
    check_both_ways<ocore::HandshakeRequest>(corpus.handshake_request());
    check_both_ways<ocore::HandshakeResponse>(corpus.handshake_response());
    check_both_ways<ocore::ShutdownRequest>(ShutdownRequest{corpus.text()});
    check_both_ways<ocore::ShutdownResponse>(ShutdownResponse{corpus.coin(), corpus.text()});
  }
}

TEST(ProtoInterop, OracleRejectsWhatWeRejectAsNotUtf8) {
  // The charset case of the decode error table, cross-checked: libprotobuf
  // refuses the same bytes.
  const std::string bytes("\x72\x04\x1A\x02\xFF\xFE", 6);
  opb::SpaceSpec oracle;
  EXPECT_FALSE(oracle.ParseFromString(bytes));
  EXPECT_FALSE(proto::decode_message<SpaceSpec>(base::SharedBytes::copy_of(bytes)).has_value());
}

}  // namespace proto_interop_test
}  // namespace tavrel::wire
