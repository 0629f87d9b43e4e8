// Test support: one gRPC call written frame by frame over a plain socket,
// for what libcurl cannot show: the answer to a request whose body is still
// being sent. libcurl drops an answer that arrives with the stream's reset
// while it uploads (see http2_test_client.h); this client keeps sending as
// flow control allows and records every frame it gets for the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::wire::testing {

struct RawCall {
  std::string path;
  std::uint32_t announced = 0;   // the length in the 5-byte prefix
  std::uint64_t body_bytes = 0;  // zero bytes offered after the prefix
  // After the body: end the stream (false) or keep it open (true).
  bool hold_open = true;
  std::chrono::milliseconds timeout{10'000};
};

struct RawCallResult {
  bool connected = false;
  // The fields of the stream's header block with END_STREAM, when it was
  // one the decoder reads (literals without indexing, static :status 200,
  // no Huffman): empty otherwise.
  std::vector<std::pair<std::string, std::string>> end_fields;
  bool ended = false;   // a header block with END_STREAM came for the stream
  bool reset = false;   // RST_STREAM came for the stream
  std::uint32_t reset_code = 0;
  std::uint64_t body_sent = 0;
  std::string field(const std::string& name) const;
};

// Connects to 127.0.0.1:`port`, sends the call and returns once the stream
// was reset or ended and nothing more could be sent, or at the timeout.
RawCallResult raw_http2_call(int port, const RawCall& call);

// A connection on which the test opens calls one after another, frame by
// frame, whatever the server has said of the connection (a GOAWAY does not
// stop it): what a client whose call crossed the server's GOAWAY sends.
// Answers SETTINGS and PING; one thread.
class RawConnection {
 public:
  // Connects to 127.0.0.1:`port` and sends the preface and SETTINGS.
  explicit RawConnection(int port);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  bool connected() const { return fd_ >= 0; }
  // Opens stream `id` (odd, above the last) with one unary gRPC call: its
  // headers, `message` in one gRPC frame, the end of the stream.
  void call(std::uint32_t id, std::string_view path, std::string_view message);
  // Opens stream `id` with a call's headers alone and leaves it open (a
  // held Join stream, which keeps the connection and a draining server up).
  void open(std::uint32_t id, std::string_view path);
  // Reads until stream `id` has ended or been reset, or the timeout; what
  // came for it (body_sent unused).
  RawCallResult wait_for(std::uint32_t id, std::chrono::milliseconds timeout);

 private:
  bool send_all(const std::string& bytes);
  int fd_ = -1;
  std::string input_;
  std::vector<std::pair<std::uint32_t, RawCallResult>> streams_;
  RawCallResult& stream(std::uint32_t id);
};

}  // namespace tavrel::wire::testing
