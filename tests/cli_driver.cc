// tavrel_cli_driver: runs the command line over this process's file
// descriptors 1 and 2, for the tests that need a real process (a pty, piped
// standard input, concurrent runs). Never installed.
//
// The words after the program's own name are the command line's words; the
// exit status is its status, or 70 with the error on fd 2 when the run ends
// in an error outcome (its report or the parser's text could not be
// written) or cannot start.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "cli/cli_main.h"
#include "cli/output_stream.h"

namespace {

constexpr int kErrorOutcomeStatus = 70;

class FdOutputStream final : public tavrel::cli::OutputStream {
 public:
  explicit FdOutputStream(int fd) : fd_(fd) {}

  std::expected<void, tavrel::cli::IoError> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(tavrel::cli::IoError{std::strerror(errno)});
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Writes go straight to the descriptor; there is nothing to flush.
  std::expected<void, tavrel::cli::IoError> flush() override { return {}; }

 private:
  int fd_;
};

void write_fd2(const std::string& text) {
  FdOutputStream err(2);
  (void)err.write_all(text);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed reader makes a write fail with EPIPE, as a stream error, rather
  // than end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rt = tavrel::base::Runtime::create({.name_prefix = "tavrel-cli", .worker_threads = 1, .blocking_threads = 4});
  if (!rt) {
    write_fd2(rt.error().message() + "\n");
    return kErrorOutcomeStatus;
  }
  FdOutputStream out(1);
  FdOutputStream err(2);
  auto outcome = (*rt)->block_on(tavrel::cli::cli_main(**rt, std::move(args), out, err, ::isatty(1) == 1,
                                                        ::isatty(2) == 1));
  if (!outcome) {
    write_fd2(outcome.error().message() + "\n");
    return kErrorOutcomeStatus;
  }
  if (!*outcome) {
    write_fd2(outcome->error().display() + "\n");
    return kErrorOutcomeStatus;
  }
  return **outcome;
}
