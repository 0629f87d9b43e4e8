// The relay's frame walk on byte streams made up frame by frame, fed whole
// and in pieces as small as one byte: what passes unchanged, what a call
// announcing too much gets, and where the guard's own frames go.
#include "wire/http2_prefix_guard.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::wire {
namespace http2_prefix_guard_test {

using http2::FrameHeader;
using http2::FrameType;

constexpr std::size_t kLimit = 1000;
constexpr std::uint8_t kEndStream = http2::kFlagEndStream;
constexpr std::uint8_t kEndHeaders = http2::kFlagEndHeaders;

std::string frame(FrameType type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  http2::append_frame_header(out, {static_cast<std::uint32_t>(payload.size()), static_cast<std::uint8_t>(type), flags,
                                   stream});
  out += payload;
  return out;
}

std::string data(std::uint32_t stream, std::string_view payload, std::uint8_t flags = 0) {
  return frame(FrameType::Data, flags, stream, payload);
}

// A DATA frame padded with `pad` zero bytes.
std::string padded_data(std::uint32_t stream, std::string_view payload, std::uint8_t pad) {
  std::string body(1, static_cast<char>(pad));
  body += payload;
  body.append(pad, '\0');
  return frame(FrameType::Data, http2::kFlagPadded, stream, body);
}

// A gRPC length prefix announcing `length`.
std::string prefix(std::uint32_t length) {
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  return out;
}

std::string message(std::size_t length) { return prefix(static_cast<std::uint32_t>(length)) + std::string(length, 'm'); }

// A request's headers: any bytes do, the guard never decodes them.
std::string request_headers(std::uint32_t stream, std::uint8_t flags = kEndHeaders) {
  return frame(FrameType::Headers, flags, stream, "request-block");
}

std::string settings(std::vector<std::pair<std::uint16_t, std::uint32_t>> entries) {
  std::string payload;
  for (auto [id, value] : entries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xFF));
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return frame(FrameType::Settings, 0, 0, payload);
}

std::string settings_ack() { return frame(FrameType::Settings, http2::kFlagAck, 0, ""); }

const std::string kClientStart = std::string(http2::kClientPreface) + settings({});
const std::string kServerStart = settings({{http2::kSettingsMaxFrameSize, 16'384}});

struct Frame {
  FrameHeader header;
  std::string payload;
};

// The frames of `bytes`, which must hold whole frames only.
std::vector<Frame> frames_of(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= http2::kFrameHeaderSize) {
    FrameHeader header = http2::read_frame_header(bytes.data());
    if (bytes.size() < http2::kFrameHeaderSize + header.length) {
      ADD_FAILURE() << "cut frame";
      break;
    }
    out.push_back({header, std::string(bytes.substr(http2::kFrameHeaderSize, header.length))});
    bytes.remove_prefix(http2::kFrameHeaderSize + header.length);
  }
  EXPECT_TRUE(bytes.empty()) << "cut frame header";
  return out;
}

std::uint32_t u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The fields of a header block written by append_status_headers: indexed
// static fields and literals without indexing, not Huffman-coded. A size
// update shows as the field "(size update)".
std::vector<std::pair<std::string, std::string>> decode_block(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> fields;
  auto integer = [&](int bits) {
    const std::uint32_t max = (1u << bits) - 1;
    std::uint32_t value = static_cast<unsigned char>(block[0]) & max;
    block.remove_prefix(1);
    if (value < max) return value;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(block[0]);
      block.remove_prefix(1);
      value += (byte & 0x7Fu) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  };
  auto text = [&] {
    EXPECT_EQ(block[0] & 0x80, 0) << "Huffman-coded";
    const std::uint32_t length = integer(7);
    std::string out(block.substr(0, length));
    block.remove_prefix(length);
    return out;
  };
  while (!block.empty()) {
    const auto first = static_cast<unsigned char>(block[0]);
    if ((first & 0x80) != 0) {
      EXPECT_EQ(integer(7), 8u) << "only :status 200 is indexed";
      fields.emplace_back(":status", "200");
    } else if ((first & 0xE0) == 0x20) {
      fields.emplace_back("(size update)", std::to_string(integer(5)));
    } else {
      EXPECT_EQ(first & 0xF0, 0x00) << "a field that is not a literal without indexing";
      const std::uint32_t name_index = integer(4);
      std::string name = name_index == 0 ? text() : name_index == 31 ? "content-type" : "?";
      fields.emplace_back(std::move(name), text());
    }
  }
  return fields;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields refusal_fields(std::uint32_t announced, bool trailers_only = true) {
  Fields fields;
  if (trailers_only) {
    fields = {{":status", "200"}, {"content-type", "application/grpc"}};
  }
  fields.emplace_back("grpc-status", "11");
  fields.emplace_back("grpc-message", "Error, decoded message length too large: found " + std::to_string(announced) +
                                          " bytes, the limit is: 1000 bytes");
  return fields;
}

// One connection's guard fed as the relay feeds it: bytes arrive in pieces
// of `piece` bytes, each walked at once; everything the guard gives out is
// taken as sent; a held frame stays in the buffer until the rest arrives.
class GuardHarness {
 public:
  explicit GuardHarness(std::size_t piece = SIZE_MAX) : piece_(piece) {}

  void from_client(std::string_view bytes) { feed(RelaySide::FromClient, bytes); }
  void from_server(std::string_view bytes) { feed(RelaySide::FromServer, bytes); }

  // What the guard sent on: to gRPC and to the client.
  const std::string& to_server() const { return sides_[0].sent; }
  const std::string& to_client() const { return sides_[1].sent; }
  // The frames sent to gRPC after the client preface.
  std::vector<Frame> server_frames() const { return frames_of(std::string_view(to_server()).substr(24)); }
  std::vector<Frame> client_frames() const { return frames_of(to_client()); }

  Http2PrefixGuard guard{kLimit};

 private:
  struct Side {
    std::string buffer;
    std::size_t walked = 0;
    RelayOutput out;
    std::string sent;
  };

  void feed(RelaySide side, std::string_view bytes) {
    const RelaySide other = side == RelaySide::FromClient ? RelaySide::FromServer : RelaySide::FromClient;
    while (!bytes.empty()) {
      const std::size_t n = std::min(piece_, bytes.size());
      Side& s = sides_[static_cast<int>(side)];
      s.buffer.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      s.walked = guard.walk(side, s.buffer, s.walked, s.out);
      send(s);
      guard.release(other, sides_[static_cast<int>(other)].out);
      send(sides_[static_cast<int>(other)]);
    }
  }

  static void send(Side& s) {
    std::size_t total = 0;
    for (const auto& piece : s.out.pieces()) {
      const std::string& from = piece.own ? s.out.own() : s.buffer;
      s.sent.append(from, piece.offset, piece.size);
      total += piece.size;
    }
    s.out.consume(total);
    EXPECT_TRUE(s.out.empty());
    s.buffer.erase(0, s.walked);
    s.walked = 0;
  }

  std::size_t piece_;
  Side sides_[2];
};

constexpr std::size_t kPieces[] = {SIZE_MAX, 7, 1};

TEST(Http2PrefixGuard, WellFormedTrafficPassesByteForByte) {
  // Messages up to the limit, a prefix cut over two frames, padding, a
  // zero-length message, trailers, a second stream, and gRPC's side.
  const std::string two_messages = message(10) + message(0);
  const std::string at_limit = message(kLimit);
  const std::string client = kClientStart + request_headers(1) + data(1, two_messages) +
                             data(1, at_limit.substr(0, 3)) + data(1, at_limit.substr(3, 500)) +
                             padded_data(1, at_limit.substr(503), 20) + request_headers(3) + data(3, message(5)) +
                             frame(FrameType::Headers, kEndHeaders | kEndStream, 3, "trailers") + settings_ack() +
                             data(1, "", kEndStream);
  const std::string server = kServerStart + settings_ack() + frame(FrameType::Headers, kEndHeaders, 1, "response") +
                             data(1, message(30)) + frame(FrameType::Headers, kEndHeaders | kEndStream, 1, "trailers");
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    GuardHarness h(piece);
    h.from_server(server.substr(0, kServerStart.size()));
    h.from_client(client);
    h.from_server(server.substr(kServerStart.size()));
    EXPECT_EQ(h.to_server(), client);
    EXPECT_EQ(h.to_client(), server);
    EXPECT_EQ(h.guard.refusals(), 0u);
  }
}

struct RefusalCase {
  const char* why;
  std::string before;     // the stream's DATA frames that pass
  std::string refused;    // the frame holding the oversized prefix's last byte
  std::uint32_t announced;
  std::uint32_t dropped;  // connection window given back to the client
};

TEST(Http2PrefixGuard, APrefixOverTheLimitEndsTheCallBeforeGrpcSeesIt) {
  const std::string cut = prefix(kLimit + 1);
  const RefusalCase cases[] = {
      {"one over the limit, alone in its frame", "", data(1, prefix(kLimit + 1)), kLimit + 1, 5},
      {"the largest length", "", data(1, prefix(0xFFFF'FFFF) + "body"), 0xFFFF'FFFF, 9},
      {"after a message in the same frame", "", data(1, message(3) + prefix(5000)), 5000, 13},
      {"after messages in earlier frames", data(1, message(20)) + data(1, message(2)), data(1, prefix(2000)), 2000, 5},
      {"cut over frames: the first part passes", data(1, cut.substr(0, 4)), data(1, cut.substr(4)), kLimit + 1, 1},
      {"in a padded frame", "", padded_data(1, prefix(4096), 7), 4096, 13},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.why) + ", pieces of " + std::to_string(piece));
      GuardHarness h(piece);
      h.from_server(kServerStart);
      const std::string ahead = kClientStart + request_headers(1) + c.before;
      h.from_client(ahead + c.refused);
      EXPECT_EQ(h.guard.refusals(), 1u);

      // gRPC sees everything before the frame, then the reset, and never
      // the whole prefix.
      ASSERT_GE(h.to_server().size(), ahead.size());
      EXPECT_EQ(h.to_server().substr(0, ahead.size()), ahead);
      auto tail = frames_of(std::string_view(h.to_server()).substr(ahead.size()));
      ASSERT_EQ(tail.size(), 1u);
      EXPECT_TRUE(tail[0].header.is(FrameType::RstStream));
      EXPECT_EQ(tail[0].header.stream, 1u);
      EXPECT_EQ(u32(tail[0].payload), static_cast<std::uint32_t>(http2::ErrorCode::Cancel));

      // The client: its call ended with 11, told to stop sending, and the
      // dropped bytes' window back.
      auto sent = frames_of(std::string_view(h.to_client()).substr(kServerStart.size()));
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_TRUE(sent[0].header.is(FrameType::Headers));
      EXPECT_EQ(sent[0].header.stream, 1u);
      EXPECT_EQ(sent[0].header.flags, kEndStream | kEndHeaders);
      EXPECT_EQ(decode_block(sent[0].payload), refusal_fields(c.announced));
      EXPECT_TRUE(sent[1].header.is(FrameType::RstStream));
      EXPECT_EQ(u32(sent[1].payload), static_cast<std::uint32_t>(http2::ErrorCode::NoError));
      EXPECT_TRUE(sent[2].header.is(FrameType::WindowUpdate));
      EXPECT_EQ(sent[2].header.stream, 0u);
      EXPECT_EQ(u32(sent[2].payload), c.dropped);
    }
  }
}

TEST(Http2PrefixGuard, TheRestOfARefusedStreamIsDroppedAndItsWindowGivenBack) {
  GuardHarness h;
  h.from_server(kServerStart);
  h.from_client(kClientStart + request_headers(1) + request_headers(3) + data(1, prefix(5000)));
  const std::size_t grpc_had = h.to_server().size();
  const std::size_t client_had = h.to_client().size();

  // Late client frames of stream 1: DATA dropped (window back), its reset
  // dropped; stream 3 untouched.
  h.from_client(data(1, std::string(300, 'x')) + frame(FrameType::RstStream, 0, 1, std::string(4, '\0')) +
                data(3, message(4)));
  EXPECT_EQ(h.to_server().substr(grpc_had), data(3, message(4)));

  // gRPC's own late frames for stream 1: DATA dropped (its window given
  // back to gRPC), its reset and window update dropped, a header block that
  // does not touch the client's table dropped, one that adds to it sent on.
  const std::string plain_trailers = frame(FrameType::Headers, kEndHeaders | kEndStream, 1, std::string("\x00\x01g\x01" "1", 5));
  const std::string indexing_trailers = frame(FrameType::Headers, kEndHeaders | kEndStream, 1, std::string("\x40\x01g\x01" "1", 5));
  h.from_server(data(1, std::string(40, 'r')) + frame(FrameType::RstStream, 0, 1, std::string(4, '\0')) +
                frame(FrameType::WindowUpdate, 0, 1, std::string("\0\0\1\0", 4)) + plain_trailers + indexing_trailers);
  auto to_client = frames_of(std::string_view(h.to_client()).substr(client_had));
  ASSERT_EQ(to_client.size(), 2u);
  EXPECT_TRUE(to_client[0].header.is(FrameType::WindowUpdate));
  EXPECT_EQ(u32(to_client[0].payload), 300u);
  EXPECT_EQ(to_client[1].payload, std::string("\x40\x01g\x01" "1", 5));

  // The window for gRPC's 40 dropped bytes goes to gRPC at the next frame
  // boundary of the client's side.
  auto to_grpc = frames_of(std::string_view(h.to_server()).substr(grpc_had + data(3, message(4)).size()));
  ASSERT_EQ(to_grpc.size(), 1u);
  EXPECT_TRUE(to_grpc[0].header.is(FrameType::WindowUpdate));
  EXPECT_EQ(to_grpc[0].header.stream, 0u);
  EXPECT_EQ(u32(to_grpc[0].payload), 40u);
}

TEST(Http2PrefixGuard, TheAnswerFollowsWhatGrpcHasAlreadySentOnTheStream) {
  struct Case {
    const char* why;
    std::string server_sent;  // on stream 1 before the prefix
    std::size_t answer_frames;
    bool trailers_only;
  } cases[] = {
      {"nothing yet: trailers-only", "", 3, true},
      {"response headers: trailers", frame(FrameType::Headers, kEndHeaders, 1, "response"), 3, false},
      {"its own end: no second answer", frame(FrameType::Headers, kEndHeaders | kEndStream, 1, "status"), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    GuardHarness h;
    h.from_server(kServerStart);
    h.from_client(kClientStart + request_headers(1));
    h.from_server(c.server_sent);
    const std::size_t before = h.to_client().size();
    h.from_client(data(1, prefix(4000)));
    EXPECT_TRUE(h.server_frames().back().header.is(FrameType::RstStream));
    auto answer = frames_of(std::string_view(h.to_client()).substr(before));
    ASSERT_EQ(answer.size(), c.answer_frames);
    if (c.answer_frames == 3) {
      EXPECT_EQ(decode_block(answer[0].payload), refusal_fields(4000, c.trailers_only));
    }
    EXPECT_TRUE(answer.back().header.is(FrameType::WindowUpdate));
  }
}

TEST(Http2PrefixGuard, OwnFramesWaitForAFrameBoundaryOutsideHeaderBlocks) {
  const std::string request = kClientStart + request_headers(1) + request_headers(3) + request_headers(5);
  const std::string partial_data = data(1, std::string(100, 'r'));
  const std::string open_block = frame(FrameType::Headers, 0, 1, "part one");
  const std::string continuation = frame(FrameType::Continuation, kEndHeaders, 1, "part two");
  GuardHarness h;
  h.from_server(kServerStart);
  h.from_client(request);

  // gRPC is in the middle of a DATA frame when stream 3 is refused: the
  // answer follows that frame.
  h.from_server(partial_data.substr(0, 50));
  h.from_client(data(3, prefix(4000)));
  EXPECT_EQ(h.to_client(), kServerStart + partial_data.substr(0, 50)) << "placed inside a frame";
  h.from_server(partial_data.substr(50));
  auto after_data = frames_of(std::string_view(h.to_client()).substr(kServerStart.size()));
  ASSERT_EQ(after_data.size(), 4u);
  EXPECT_TRUE(after_data[0].header.is(FrameType::Data));
  EXPECT_TRUE(after_data[1].header.is(FrameType::Headers));
  EXPECT_EQ(after_data[1].header.stream, 3u);

  // gRPC is inside a header block when stream 5 is refused: the answer
  // follows the block's last CONTINUATION.
  h.from_server(open_block);
  const std::size_t before = h.to_client().size();
  h.from_client(data(5, prefix(4000)));
  EXPECT_EQ(h.to_client().size(), before) << "placed inside a header block";
  h.from_server(continuation);
  auto after_block = frames_of(std::string_view(h.to_client()).substr(before));
  ASSERT_EQ(after_block.size(), 4u);
  EXPECT_TRUE(after_block[0].header.is(FrameType::Continuation));
  EXPECT_TRUE(after_block[1].header.is(FrameType::Headers));
  EXPECT_EQ(after_block[1].header.stream, 5u);

  // Nothing goes before gRPC's first SETTINGS.
  GuardHarness early;
  early.from_client(request + data(3, prefix(4000)));
  EXPECT_TRUE(early.to_client().empty());
  early.from_server(kServerStart);
  auto after_settings = early.client_frames();
  ASSERT_EQ(after_settings.size(), 4u);
  EXPECT_TRUE(after_settings[0].header.is(FrameType::Settings));
  EXPECT_TRUE(after_settings[1].header.is(FrameType::Headers));
}

// After refuse_new_calls (the server shutting down): a call opened from
// then on is answered Unavailable here; gRPC gets its whole header block
// (its header table stays in step) and then a reset, and none of its DATA;
// a call opened before goes on.
TEST(Http2PrefixGuard, ACallOpenedOnceNewCallsAreRefusedIsAnsweredUnavailable) {
  const std::string block_start = frame(FrameType::Headers, 0, 3, "part one");
  const std::string block_end = frame(FrameType::Continuation, kEndHeaders, 3, "part two");
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    GuardHarness h(piece);
    h.from_server(kServerStart);
    const std::string before = kClientStart + request_headers(1);
    h.from_client(before);
    h.guard.refuse_new_calls();
    h.from_client(block_start + block_end + data(3, message(5), kEndStream) + data(1, message(4), kEndStream));

    const std::string expected_to_grpc =
        before + block_start + block_end + frame(FrameType::RstStream, 0, 3, std::string("\0\0\0\x08", 4)) +
        data(1, message(4), kEndStream);
    EXPECT_EQ(h.to_server(), expected_to_grpc);

    auto sent = frames_of(std::string_view(h.to_client()).substr(kServerStart.size()));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].header.is(FrameType::Headers));
    EXPECT_EQ(sent[0].header.stream, 3u);
    EXPECT_EQ(sent[0].header.flags, kEndStream | kEndHeaders);
    EXPECT_EQ(decode_block(sent[0].payload), (Fields{{":status", "200"},
                                                     {"content-type", "application/grpc"},
                                                     {"grpc-status", "14"},
                                                     {"grpc-message", "server shutting down"}}));
    EXPECT_TRUE(sent[1].header.is(FrameType::RstStream));
    EXPECT_EQ(u32(sent[1].payload), static_cast<std::uint32_t>(http2::ErrorCode::NoError));
    EXPECT_TRUE(sent[2].header.is(FrameType::WindowUpdate));  // the dropped DATA's window
  }
}

// The connection is open from the client's side once the whole preface and
// its first SETTINGS have been walked, not before.
TEST(Http2PrefixGuard, TheClientHasOpenedOnceItsPrefaceAndSettingsArrived) {
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    GuardHarness h(piece);
    h.from_client(kClientStart.substr(0, 16));
    EXPECT_FALSE(h.guard.client_opened()) << "half a preface";
    h.from_client(kClientStart.substr(16, kClientStart.size() - 17));
    EXPECT_FALSE(h.guard.client_opened()) << "SETTINGS not whole";
    h.from_client(kClientStart.substr(kClientStart.size() - 1));
    EXPECT_TRUE(h.guard.client_opened());
  }
}

TEST(Http2PrefixGuard, AChangedHeaderTableSizeIsAnnouncedUntilGrpcHasDoneSo) {
  struct Case {
    const char* why;
    std::string server_between;  // after gRPC acknowledged the client's SETTINGS
    bool announced;
  } cases[] = {
      {"acknowledged, no header block since", "", true},
      {"gRPC sent a header block since", frame(FrameType::Headers, kEndHeaders, 1, "\x3f\xe1\x1f"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    GuardHarness h;
    h.from_server(kServerStart);
    h.from_client(std::string(http2::kClientPreface) + settings({{http2::kSettingsHeaderTableSize, 0}}) +
                  request_headers(1) + request_headers(3));
    h.from_server(settings_ack() + c.server_between);
    const std::size_t before = h.to_client().size();
    h.from_client(data(3, prefix(4000)));
    auto sent = frames_of(std::string_view(h.to_client()).substr(before));
    ASSERT_FALSE(sent.empty());
    auto fields = decode_block(sent[0].payload);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0].first == "(size update)", c.announced);
    if (c.announced) {
      EXPECT_EQ(fields[0].second, "0");
    }
  }
}

TEST(Http2PrefixGuard, WhatGrpcWouldRefuseAnywayPassesUnparsed) {
  // Not HTTP/2: gRPC closes the connection, the guard only passes bytes.
  const std::string not_http2 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + data(1, prefix(5000));
  // A frame over every frame size gRPC announced: gRPC ends the connection
  // on its header.
  const std::string big = kClientStart + request_headers(1) + data(1, prefix(5000) + std::string(20'000, 'x'));
  for (const auto& bytes : {not_http2, big}) {
    GuardHarness h;
    h.from_server(kServerStart);
    h.from_client(bytes);
    EXPECT_EQ(h.to_server(), bytes);
    EXPECT_EQ(h.guard.refusals(), 0u);
  }
  // Once gRPC allows larger frames, the same frame is held and read.
  GuardHarness larger;
  larger.from_server(settings({{http2::kSettingsMaxFrameSize, 1 << 20}}));
  larger.from_client(big);
  EXPECT_EQ(larger.guard.refusals(), 1u);
}

TEST(Http2PrefixGuard, OnlyAFrameInWhichAPrefixMayEndIsHeld) {
  GuardHarness h(1);
  h.from_server(kServerStart);
  const std::string ahead = kClientStart + request_headers(1);
  const std::string first = data(1, prefix(900));
  h.from_client(ahead + first.substr(0, first.size() - 1));
  EXPECT_EQ(h.to_server(), ahead) << "the frame ending the prefix is held to its end";
  EXPECT_EQ(h.guard.held_bytes(RelaySide::FromClient), first.size());
  h.from_client(first.substr(first.size() - 1));
  EXPECT_EQ(h.to_server(), ahead + first);

  // In the middle of the message a frame passes as it arrives.
  const std::string middle = data(1, std::string(400, 'b'));
  h.from_client(middle.substr(0, 20));
  EXPECT_EQ(h.to_server(), ahead + first + middle.substr(0, 20));
  EXPECT_EQ(h.guard.held_bytes(RelaySide::FromClient), 0u);
  h.from_client(middle.substr(20));

  // One reaching past the message's end is held again.
  const std::string last = data(1, std::string(500, 'b') + prefix(1));
  h.from_client(last.substr(0, 30));
  EXPECT_EQ(h.to_server(), ahead + first + middle);
  EXPECT_EQ(h.guard.held_bytes(RelaySide::FromClient), last.size());
}

}  // namespace http2_prefix_guard_test
}  // namespace tavrel::wire
