// FakePlatform: an HTTP (or HTTPS) server on 127.0.0.1 that answers every
// request with a scripted reply and records what it received, for the tests
// of the platform requests. Also the two unreachable peers those tests need:
// a closed port and a listener that never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "base/testing/loopback_listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::cli::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;
  std::string body;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakePlatform {
 public:
  // Plain HTTP.
  FakePlatform() : server_(std::make_unique<httplib::Server>()) { start(); }
  // HTTPS with the given certificate and key files.
  FakePlatform(const std::string& cert_file, const std::string& key_file)
      : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {
    start();
  }
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;
  ~FakePlatform() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base_url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  void reply_with(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Requests for `path` take these replies in order, the last one again and
  // again once the others are used; other paths keep the reply above.
  void script(const std::string& path, std::vector<ScriptedReply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(replies);
  }
  // Requests for `path` are answered by `answer`, called under the
  // platform's lock (one request at a time).
  void answer(const std::string& path, std::function<ScriptedReply(const RecordedRequest&)> answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  std::vector<RecordedRequest> requests_for(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void start() {
    // Bounded: a stuck client cannot hold the server's threads for long, and
    // each connection serves one request so stop() returns at once.
    server_->set_read_timeout(2, 0);
    server_->set_write_timeout(2, 0);
    server_->set_keep_alive_max_count(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      RecordedRequest r{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      ScriptedReply reply = reply_;
      if (auto a = answers_.find(r.path); a != answers_.end()) {
        reply = a->second(r);
      } else if (auto it = scripts_.find(r.path); it != scripts_.end() && !it->second.empty()) {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
      requests_.push_back(std::move(r));
      res.status = reply.status;
      if (!reply.body.empty()) res.set_content(reply.body, reply.content_type.c_str());
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (port_ > 0 && !server_->is_running()) std::this_thread::yield();
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  ScriptedReply reply_;
  std::map<std::string, std::vector<ScriptedReply>> scripts_;
  std::map<std::string, std::function<ScriptedReply(const RecordedRequest&)>> answers_;
  std::vector<RecordedRequest> requests_;
};

// A TCP listener on 127.0.0.1 that completes connections (the kernel does)
// but never reads or answers: a peer silent past any time limit.
class SilentListener {
 public:
  SilentListener() { fd_ = base::listen_on_loopback(port_, 4); }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener on 127.0.0.1 that answers one request with a 200 reply whose
// body of `body_bytes` bytes is streamed in 1 MiB pieces, never held whole:
// the peer that sends far more than any real answer.
class HugeReplyServer {
 public:
  explicit HugeReplyServer(std::uint64_t body_bytes) {
    fd_ = base::listen_on_loopback(port_, 4);
    if (fd_ < 0) return;
    thread_ = std::thread([this, body_bytes] { serve(body_bytes); });
  }
  HugeReplyServer(const HugeReplyServer&) = delete;
  HugeReplyServer& operator=(const HugeReplyServer&) = delete;
  ~HugeReplyServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve(std::uint64_t body_bytes) {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    char request[4096];
    (void)::recv(peer, request, sizeof request, 0);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_bytes) +
        "\r\n\r\n";
    bool open = ::send(peer, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    const std::string piece(std::size_t{1} << 20, ' ');
    for (std::uint64_t sent = 0; open && sent < body_bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), body_bytes - sent));
      const ssize_t w = ::send(peer, piece.data(), n, MSG_NOSIGNAL);
      open = w > 0;
      if (open) sent += static_cast<std::uint64_t>(w);
    }
    ::close(peer);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A listener on 127.0.0.1 that answers one request with bytes of its own
// making: `piece(i)` gives the i-th piece (an empty one ends the reply),
// each sent `pause` after the one before; pieces are made as they go, so a
// reply of any size is never held whole. The peer of replies no platform
// would send: a header line without end, headers that trickle in.
class RawReplyPeer {
 public:
  RawReplyPeer(std::function<std::string(std::size_t)> piece, std::chrono::milliseconds pause = {})
      : piece_(std::move(piece)), pause_(pause) {
    fd_ = base::listen_on_loopback(port_, 4);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  RawReplyPeer(const RawReplyPeer&) = delete;
  RawReplyPeer& operator=(const RawReplyPeer&) = delete;
  ~RawReplyPeer() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    char request[4096];
    (void)::recv(peer, request, sizeof request, 0);
    for (std::size_t i = 0; !stop_; ++i) {
      if (i > 0 && pause_.count() > 0) std::this_thread::sleep_for(pause_);
      const std::string bytes = piece_(i);
      if (bytes.empty() || ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        break;
      }
    }
    ::close(peer);
  }

  std::function<std::string(std::size_t)> piece_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that nothing listens on (bound once, then released).
inline int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A self-signed certificate for 127.0.0.1 made by the openssl program, and
// its key, in `dir`. False when the program failed.
inline bool make_loopback_certificate(const std::filesystem::path& dir, std::string& cert_file,
                                      std::string& key_file) {
  cert_file = (dir / "cert.pem").string();
  key_file = (dir / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key_file + "' -out '" + cert_file + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace tavrel::cli::testing
