/*
 * Holds the encoder to what the recording code relies on: the quantizer scale, a configuration
 * record equal to the constant written into files, refusal of tiny pictures, one packet per
 * picture and a small bound on pictures held inside. Apart from the pure quantizer function, the
 * tests run real encoders from `create`. They submit pictures with `send_picture` and collect
 * packets with `receive`, calling `send_end_of_input` first where every packet must come out.
 */
#include "viewer/record/av1_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "viewer/record/mp4_layout.h"

namespace tavrel::viewer {
namespace av1_encoder_test {

TEST(Av1Quantizer, FollowsQualityOnTheBaseQuantizerScale) {
  // The fractional cases pin rounding down: 75 gives 25 × 2.55 = 63.75, kept as 63, and 99 gives
  // 2.55, kept as 2. The ends pin the clamp, 0 behaving as 1 and 255 as 100.
  const std::vector<std::pair<int, int>> cases = {
      {0, 252}, {1, 252}, {2, 249}, {60, 102}, {75, 63}, {90, 25}, {99, 2}, {100, 0}, {101, 0}, {200, 0}, {255, 0},
  };
  for (auto [quality, q] : cases) {
    EXPECT_EQ(av1_quantizer_for_quality(static_cast<std::uint8_t>(quality)), q) << "quality " << quality;
  }
}

TEST(Av1Encoder, ConfigurationRecordIsTheFileRecordAtEverySize) {
  // The file writes the record as a constant; this is where the encoder is
  // held to it.
  for (auto [w, h] : {std::pair{16u, 16u}, std::pair{64u, 48u}, std::pair{240u, 180u},
                      std::pair{640u, 480u}, std::pair{1280u, 720u}}) {
    auto encoder = Av1Encoder::create(w, h, 30, 60);
    ASSERT_TRUE(encoder.has_value()) << w << "x" << h;
    const std::vector<std::uint8_t> record = encoder->configuration_record();
    EXPECT_EQ(record, std::vector<std::uint8_t>(kAv1ConfigRecord.begin(), kAv1ConfigRecord.end()))
        << w << "x" << h;
  }
}

TEST(Av1Encoder, RefusesPicturesBelowItsMinimumAtContextCreation) {
  // The last pair has one side at the minimum, so a single short side must be enough for a
  // refusal.
  for (auto [w, h] : {std::pair{2u, 2u}, std::pair{8u, 8u}, std::pair{14u, 14u}, std::pair{16u, 8u}}) {
    auto encoder = Av1Encoder::create(w, h, 30, 60);
    ASSERT_FALSE(encoder.has_value()) << w << "x" << h;
    EXPECT_EQ(encoder.error().kind, RecordError::Kind::kEncoderContext);
    EXPECT_EQ(encoder.error().message, "rav1e context creation failed for a " + std::to_string(w) + "x" +
                                           std::to_string(h) + " picture");
  }
}

TEST(Av1Encoder, DeliversEveryPictureAfterTheEndOfInput) {
  auto encoder = Av1Encoder::create(16, 16, 30, 100);
  ASSERT_TRUE(encoder.has_value());
  Yuv420Planes planes = make_yuv420_planes(16, 16);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder->send_picture(planes).has_value());
  ASSERT_TRUE(encoder->send_end_of_input().has_value());
  ASSERT_TRUE(encoder->send_end_of_input().has_value()) << "a second end of input is ignored";
  int packets = 0, keys = 0;
  // The bound turns an encoder that never reports its end into a failed packet count instead of a
  // hang. A not-ready answer just uses up one turn.
  for (int guard = 0; guard < 1000; ++guard) {
    auto received = encoder->receive();
    ASSERT_TRUE(received.has_value()) << received.error().message;
    if (std::holds_alternative<Av1Encoder::EndOfStream>(*received)) break;
    if (auto* packet = std::get_if<Av1Packet>(&*received)) {
      ++packets;
      keys += packet->key_frame() ? 1 : 0;
      EXPECT_FALSE(packet->bytes().empty());
      // Decoding can start only at a key frame, so the first packet has to be one; later ones are
      // left to the encoder.
      if (packets == 1) {
        EXPECT_TRUE(packet->key_frame());
      }
    }
  }
  EXPECT_EQ(packets, 3);
  EXPECT_GE(keys, 1);
}

TEST(Av1Encoder, HoldsOnlyAFewPicturesBeforeTheirPackets) {
  // Everything inside the encoder is what a finish (or a Ctrl+C) waits for
  // and what the recording holds in memory beyond the queue of three.
  auto encoder = Av1Encoder::create(64, 48, 30, 60);
  ASSERT_TRUE(encoder.has_value());
  Yuv420Planes planes = make_yuv420_planes(64, 48);
  // The fixed seed makes every run encode the same pictures.
  std::mt19937 noise(7);
  int sent = 0, packets = 0, most_inside = 0;
  for (int i = 0; i < 60; ++i) {
    for (auto* plane : {&planes.y, &planes.u, &planes.v}) {
      for (auto& sample : *plane) sample = static_cast<std::uint8_t>(noise());
    }
    ASSERT_TRUE(encoder->send_picture(planes).has_value());
    ++sent;
    for (;;) {
      auto received = encoder->receive();
      ASSERT_TRUE(received.has_value()) << received.error().message;
      // Input has not ended here, so the answer that stops this loop is not ready.
      if (!std::holds_alternative<Av1Packet>(*received)) break;
      ++packets;
    }
    // Measured after the drain, so the difference counts pictures still inside the encoder, not
    // packets waiting to be fetched.
    most_inside = std::max(most_inside, sent - packets);
  }
  EXPECT_LE(most_inside, 4);
  EXPECT_GT(packets, 50);
}

}  // namespace av1_encoder_test
}  // namespace tavrel::viewer
