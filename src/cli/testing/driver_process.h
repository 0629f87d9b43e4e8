// run_driver: runs the test driver of the command line as a process, with
// its standard input fed from a text and its standard output and error
// captured, for the tests that need the command line in a process of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::cli::testing {

struct DriverRun {
  int status = -1;  // the exit status; -1 when the driver could not run or was killed
  std::string out;
  std::string err;
  // When each piece of `err` was read (its offset in `err`, the instant):
  // tests of how long the driver took between two of its lines judge from
  // these, leaving out its start-up and exit, which load stretches.
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> err_reads;

  // When the byte of `err` at `offset` had been read.
  std::optional<std::chrono::steady_clock::time_point> err_read_at(std::size_t offset) const;
};

struct DriverOptions {
  // Changes to the inherited environment: a value sets a variable, nullopt
  // unsets it.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;
  // The stream goes to /dev/full, where every write fails.
  bool stdout_full = false;
  bool stderr_full = false;
  // Gives up (status -1) after this long.
  int timeout_seconds = 20;
  // The working directory; the test's own when empty.
  std::string cwd;
};

DriverRun run_driver(const std::vector<std::string>& args, const DriverOptions& options = {});

// The driver's path, built beside the tests.
std::string driver_path();

// The driver with its standard streams on a new pseudo-terminal of `cols` ×
// `rows` cells, as a user's terminal would run it.
struct PtyOptions {
  std::map<std::string, std::optional<std::string>> env;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::string cwd;
  // Once the output holds `send_after`, `send` is typed once and the
  // terminal takes the size `resize_to` (cols, rows) when one is given.
  std::string send_after;
  std::string send;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> resize_to;
  int timeout_seconds = 20;
};

struct PtyRun {
  int status = -1;  // the exit status; -1 when the driver could not run or was killed
  std::string output;  // everything written to the terminal, both streams
  // How long the driver ran on after `send_after` was seen (until its
  // terminal closed): tests of what the driver does in that time tell a
  // wrong answer from a machine too loaded to give it the time.
  std::optional<std::chrono::steady_clock::duration> ran_after_send;
};

PtyRun run_driver_in_pty(const std::vector<std::string>& args, const PtyOptions& options);

}  // namespace tavrel::cli::testing
