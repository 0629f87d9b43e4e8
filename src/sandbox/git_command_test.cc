// git against a hub that asks for credentials: it fails at once, prompting
// no one, with or without a terminal.
#include "sandbox/git_command.h"

#include "base/testing/loopback_listener.h"

#include "sandbox/hf_revision.h"
#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tavrel::sandbox {
namespace git_command_test {

namespace fs = std::filesystem;

// Answers every request on 127.0.0.1 with 401 and a Basic challenge.
class UnauthorizedHub {
 public:
  UnauthorizedHub() {
    fd_ = base::listen_on_loopback(port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        char request[8192];
        (void)::recv(peer, request, sizeof request, 0);
        const std::string reply =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"hub\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(peer);
      }
    });
  }
  ~UnauthorizedHub() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class GitAgainstAnUnauthorizedHub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(hub_.port(), 0);
    // An askpass program that would answer, and records that it was asked.
    askpass_ = temp_.path() / "askpass";
    marker_ = temp_.path() / "askpass-ran";
    testing::write_script(askpass_, "#!/bin/sh\necho \"$*\" >> '" + marker_.string() + "'\necho user\n");
  }

  UnauthorizedHub hub_;
  testing::TempDir temp_;
  fs::path askpass_;
  fs::path marker_;
};

TEST_F(GitAgainstAnUnauthorizedHub, NoAskpassProgramIsAskedAndTheQueryFails) {
  for (const char* variable : {"GIT_ASKPASS", "SSH_ASKPASS"}) {
    SCOPED_TRACE(variable);
    ::setenv(variable, askpass_.c_str(), 1);
    auto resolved = resolve_hf_revision(HfSource{"org/private", {}, {}, {}}, hub_.url());
    ::unsetenv(variable);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_TRUE(resolved.error().starts_with("git ls-remote failed for " + hub_.url() + "/org/private: "))
        << resolved.error();
    EXPECT_FALSE(fs::exists(marker_)) << testing::read_file(marker_);
  }
}

TEST_F(GitAgainstAnUnauthorizedHub, OnATerminalTheQueryFailsInsteadOfPrompting) {
  // The query runs in a child whose controlling terminal is a fresh
  // pseudo-terminal, where git would ask "Username for ..." and wait.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  const std::string url = hub_.url();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) ::_exit(3);
    auto resolved = resolve_hf_revision(HfSource{"org/private", {}, {}, {}}, url);
    ::_exit(resolved.has_value() ? 4 : 0);
  }
  // Generous for a loaded machine; a prompt waits forever.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int status = 0;
  pid_t done = 0;
  char drain[256];
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
    // Keep the terminal's output moving (what a prompt would print).
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    while (::read(master, drain, sizeof drain) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  ASSERT_NE(done, 0) << "git waited at a terminal prompt";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace git_command_test
}  // namespace tavrel::sandbox
