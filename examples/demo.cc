// The main job until the servers exist: one round of what an environment
// server does with a batch of observations, end to end through the built
// layers. Sample 16 lanes from an observation space, check them, encode them
// into leaf slabs and protobuf bytes, decode them back as views of the
// received buffer, and check that nothing changed.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "spaces/sample_spec.h"
#include "spaces/space_display.h"
#include "spaces/space_spec.h"
#include "spaces/value_check.h"
#include "wire/leaf_codec.h"
#include "wire/proto_message.h"
#include "wire/spaces_pb.h"

namespace {

using namespace tavrel;

int fail(const std::string& what) {
  std::fprintf(stderr, "demo failed: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto image = spaces::box_spec({84, 84, 3}, spaces::DType::Uint8, spaces::UniformBounds{0, 255});
  auto state = spaces::box_spec({7}, spaces::DType::Float32, spaces::UniformBounds{-1, 1});
  if (!image || !state) return fail("box_spec");
  auto obs = spaces::dict_spec({{"image", *image}, {"state", *state}});
  auto action = spaces::discrete_spec(4, 0, spaces::DType::Int64);
  if (!obs) return fail(spaces::fmt_validation_error(obs.error()));
  if (!action) return fail(spaces::fmt_validation_error(action.error()));
  std::printf("observation space: %s\naction space:      %s\n", spaces::fmt_space(*obs).c_str(),
              spaces::fmt_space(*action).c_str());

  constexpr int kLanes = 16;
  std::vector<spaces::ValueTree> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    auto value = spaces::sample_spec_seeded(*obs, 1000 + lane);
    if (!value) return fail(spaces::fmt_validation_error(value.error()));
    if (auto check = spaces::validate_value(*obs, *value); !check.is_valid())
      return fail(spaces::fmt_validation_error(check.error));
    lanes.push_back(std::move(*value));
  }

  constexpr int kRounds = 200;
  std::size_t wire_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    auto encoded = wire::encode_space_value(lanes, *obs);
    if (!encoded) return fail("encode_space_value");
    auto bytes = base::SharedBytes::from_vector(wire::proto::encode_to_vector(*encoded));
    wire_bytes = bytes.size();
    auto message = wire::proto::decode_message<wire::spaces_pb::SpaceValue>(bytes);
    if (!message) return fail("decode_message");
    auto decoded = wire::decode_space_value(*message, *obs, kLanes);
    if (!decoded) return fail("decode_space_value");
    if (round + 1 == kRounds) {
      // Re-encoding what came back must give the same slabs.
      auto again = wire::encode_space_value(*decoded, *obs);
      if (!again || wire::proto::encode_to_vector(*again) != wire::proto::encode_to_vector(*encoded))
        return fail("values changed on the way");
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d lanes -> %zu wire bytes per batch; %d round trips in %.3f s (%.0f MB/s)\n", kLanes,
              wire_bytes, kRounds, seconds, kRounds * wire_bytes / seconds / 1e6);
  std::printf("ok\n");
  return 0;
}
