// The renderer smoke test: its pattern and HUD as values, and whole runs of
// the driver without a terminal, under a pseudo-terminal and inside tmux.
#include "cli/viewtest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/testing/driver_process.h"

namespace tavrel::cli {
namespace viewtest_test {

using testing::DriverOptions;
using testing::PtyOptions;

std::array<std::uint8_t, 3> pixel(const std::vector<std::uint8_t>& frame, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * kViewtestWidth + x) * 3;
  return {frame[at], frame[at + 1], frame[at + 2]};
}

TEST(ViewtestFrame, StepZeroDrawsTheMovedBoxOverThePattern) {
  BouncingBox box;
  box.step();
  EXPECT_FLOAT_EQ(box.x, 22.3f);
  EXPECT_FLOAT_EQ(box.y, 21.7f);
  std::vector<std::uint8_t> frame(5, 1);  // refilled from empty, whatever it held
  viewtest_frame(0, box, frame);
  ASSERT_EQ(frame.size(), kViewtestFrameBytes);
  using P = std::array<std::uint8_t, 3>;
  const struct {
    std::uint32_t x, y;
    P rgb;
  } rows[] = {
      {22, 21, {10, 10, 10}},    // the box's corner: border
      {23, 22, {10, 10, 10}},    // still inside the two-pixel border
      {24, 23, {255, 255, 255}}, // first white pixel
      {67, 66, {255, 255, 255}}, // last white pixel
      {68, 66, {10, 10, 10}},
      {69, 68, {10, 10, 10}},    // the box's far corner
      {0, 0, {127, 243, 31}},    // pattern: red shows the truncation of 127.5
  };
  for (const auto& row : rows) EXPECT_EQ(pixel(frame, row.x, row.y), row.rgb) << row.x << "," << row.y;
  // Just outside the box the pattern shows again.
  EXPECT_NE(pixel(frame, 70, 40), (P{10, 10, 10}));
  EXPECT_NE(pixel(frame, 40, 69), (P{10, 10, 10}));
}

TEST(ViewtestFrame, ABoxCutByTheEdgeHasNoBorderThere) {
  BouncingBox box;
  box.x = 220;  // columns 220..267: cut at 239
  box.y = -3;   // a negative corner counts as 0
  std::vector<std::uint8_t> frame;
  viewtest_frame(0, box, frame);
  EXPECT_EQ(pixel(frame, 239, 10), (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(pixel(frame, 220, 10), (std::array<std::uint8_t, 3>{10, 10, 10}));
  EXPECT_EQ(pixel(frame, 230, 0), (std::array<std::uint8_t, 3>{10, 10, 10}));
}

TEST(BouncingBox, BouncesFirstAtTheBottomThenAtTheRight) {
  BouncingBox box;
  int first_x = -1, first_y = -1;
  for (int step = 0; step < 100 && (first_x < 0 || first_y < 0); ++step) {
    const float dx = box.dx, dy = box.dy;
    box.step();
    if (first_x < 0 && box.dx != dx) {
      first_x = step;
      EXPECT_EQ(box.x, 192.0f);
      EXPECT_FLOAT_EQ(box.dx, -2.3f);
    }
    if (first_y < 0 && box.dy != dy) {
      first_y = step;
      EXPECT_EQ(box.y, 132.0f);
      EXPECT_FLOAT_EQ(box.dy, -1.7f);
    }
  }
  EXPECT_EQ(first_y, 65);
  EXPECT_EQ(first_x, 74);
}

TEST(ViewtestHud, StepZeroAndTheChunkPositions) {
  const viewer::HudRecord hud = viewtest_hud(0, 0.0, 30);
  EXPECT_EQ(hud.outcome, "running");
  EXPECT_EQ(hud.step, 0);
  EXPECT_EQ(hud.reward, 0.0);
  EXPECT_EQ(hud.fps, 0.0);
  EXPECT_EQ(hud.model_ms, 60.0);
  EXPECT_EQ(hud.env_ms, 18.0);
  EXPECT_EQ(hud.sps, 30.0);
  EXPECT_EQ(hud.elapsed_s, 0.0);
  EXPECT_EQ(hud.seed, 0);  // shown as "seed 0", unlike the -1 of no seed
  EXPECT_EQ(std::make_pair(hud.episode, hud.episodes), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_EQ(std::make_pair(hud.width, hud.height), std::make_pair(240u, 180u));
  EXPECT_EQ(hud.chunk_len, 8);
  for (std::uint32_t i = 0; i <= 16; ++i) EXPECT_EQ(viewtest_hud(i, 0, 30).chunk_pos, i % 8 + 1) << i;
  EXPECT_EQ(viewtest_hud(8, 0, 30).chunk_pos, 1);
  EXPECT_EQ(viewtest_hud(45, 0, 30).elapsed_s, 1.5);
  EXPECT_EQ(viewtest_hud(7, 0, 1).elapsed_s, 7.0);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-viewtest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A listening socket on 127.0.0.1; port 0 picks a free one.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port nothing listens on right now.
std::uint16_t free_port() {
  Listener probe;
  return probe.port();
}

std::string url_line(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "[viewtest] http viewer on http://localhost:" + p + "  (over SSH: ssh -L " + p + ":localhost:" + p +
         " \u2026)\n";
}

const std::string kNoTerminal = "[viewtest] WARNING: terminal backend unavailable (stdout not a TTY?)\n";
const std::string kDone = "[viewtest] done.\n";

DriverOptions quiet_in(const TempDir& dir) {
  DriverOptions options;
  options.cwd = dir.path().string();
  // The page server's INFO event would share standard error with the run.
  options.env = {{"TAVREL_LOG", "off"}};
  return options;
}

TEST(ViewtestRun, LinesAndWarningsFileWithoutATerminal) {
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  const struct {
    std::vector<std::string> args;
    std::string err;
    std::optional<std::string> warnings_file;
  } rows[] = {
      {{"--frames", "0"}, kNoTerminal + kDone, "terminal backend unavailable (stdout not a TTY?)\n"},
      {{"--frames", "3", "--fps", "100"}, kNoTerminal + kDone, "terminal backend unavailable (stdout not a TTY?)\n"},
      {{"--http", p, "--frames", "0"}, url_line(port) + kDone, std::nullopt},
      {{"--both", "--frames", "0"}, kNoTerminal + kDone, "terminal backend unavailable (stdout not a TTY?)\n"},
      {{"--both", "--http", p, "--frames", "0"}, kNoTerminal + url_line(port) + kDone,
       "terminal backend unavailable (stdout not a TTY?)\n"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    std::vector<std::string> args{"viewtest"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto run = testing::run_driver(args, quiet_in(dir));
    std::string shown;
    for (const std::string& a : row.args) shown += a + " ";
    EXPECT_EQ(run.status, 0) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err, row.err) << shown;
    EXPECT_EQ(read_file(dir.path() / "viewtest.warnings"), row.warnings_file) << shown;
  }
}

TEST(ViewtestRun, NoWarningLeavesAnOldWarningsFileAlone) {
  TempDir dir;
  std::ofstream(dir.path() / "viewtest.warnings") << "from before\n";
  const auto run = testing::run_driver({"viewtest", "--http", std::to_string(free_port()), "--frames", "0"},
                                       quiet_in(dir));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir.path() / "viewtest.warnings"), "from before\n");
}

TEST(ViewtestRun, ATakenPortIsAWarningAndTheRunGoesOnForItsLength) {
  TempDir dir;
  Listener taken;
  ASSERT_NE(taken.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto run = testing::run_driver({"viewtest", "--http", std::to_string(taken.port()), "--frames", "5", "--fps", "10"},
                                       quiet_in(dir));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0);
  const std::string prefix = "[viewtest] WARNING: HTTP backend failed to bind port " + std::to_string(taken.port()) + ": ";
  ASSERT_TRUE(run.err.starts_with(prefix)) << run.err;
  const std::size_t warning_end = run.err.find('\n');
  EXPECT_GT(warning_end, prefix.size());  // the bind error's own text follows
  EXPECT_EQ(run.err.substr(warning_end + 1), url_line(taken.port()) + kDone);
  EXPECT_EQ(read_file(dir.path() / "viewtest.warnings"),
            run.err.substr(std::string("[viewtest] WARNING: ").size(), warning_end + 1 - 20));
  EXPECT_GE(took, std::chrono::milliseconds(500));  // five steps of 100 ms, none cut short
}

TEST(ViewtestRun, FpsZeroStepsOncePerSecond) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  const auto run = testing::run_driver({"viewtest", "--fps", "0", "--frames", "2"}, quiet_in(dir));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.err, kNoTerminal + kDone);
  EXPECT_GE(took, std::chrono::seconds(2));
  // The warning comes just before the first step and the last line just
  // after the second: the steps are timed between the two, without the
  // driver's start-up and exit, which a loaded machine stretches to seconds
  // under the sanitizers. A late read of the warning only shortens this,
  // so the lower bound stays on the whole run.
  const auto warned = run.err_read_at(0);
  const auto done = run.err_read_at(kNoTerminal.size());
  ASSERT_TRUE(warned && done);
  EXPECT_LT(*done - *warned, std::chrono::seconds(5)) << "two steps of a second each, none more";
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Fetched {
  long status = 0;
  std::string body;
};

Fetched fetch(std::uint16_t port, const std::string& target) {
  Fetched out;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

TEST(ViewtestRun, NoFramesFeedsTheHudButNeverAFrame) {
  TempDir dir;
  const std::uint16_t port = free_port();
  testing::DriverRun run;
  std::atomic<bool> finished{false};
  std::thread driver([&] {
    run = testing::run_driver({"viewtest", "--no-frames", "--http", std::to_string(port), "--frames", "40", "--fps",
                               "20"},
                              quiet_in(dir));
    finished = true;
  });
  // Wait until the HUD has moved past its first steps (however long the
  // driver takes to start).
  Fetched hud;
  const std::regex step(R"re("step":([0-9]+))re");
  std::smatch m;
  while (!finished) {
    hud = fetch(port, "/hud.json");
    if (hud.status == 200 && std::regex_search(hud.body, m, step) && std::stoi(m[1]) >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Fetched frame = fetch(port, "/frame");
  driver.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, url_line(port) + kDone);
  ASSERT_EQ(hud.status, 200) << hud.body;
  EXPECT_GE(std::stoi(m[1]), 3) << hud.body;
  EXPECT_TRUE(std::regex_search(hud.body, std::regex(R"re("fps":0(\.0)?[,}])re"))) << hud.body;
  EXPECT_NE(hud.body.find("\"outcome\":\"running\""), std::string::npos) << hud.body;
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.body, "");
}

// A run under a kitty terminal, ended by typing `key`.
void expect_kitty_run_ended_by(const std::string& key) {
  SCOPED_TRACE(key == "q" ? "q" : "Ctrl-C");
  TempDir dir;
  PtyOptions options;
  options.env = {{"TERM", "xterm-kitty"}, {"TMUX", std::nullopt}, {"STY", std::nullopt},
                 {"TERM_PROGRAM", std::nullopt}, {"KITTY_WINDOW_ID", std::nullopt}, {"TAVREL_LOG", "off"}};
  options.cols = 100;
  options.rows = 30;
  options.cwd = dir.path().string();
  options.send_after = "\x1b_Ga=d,d=I,i=2,q=2\x1b\\";
  options.send = key;
  // A run of 100 seconds that the harness would kill after 60: a status of
  // 0 says the key ended it.
  options.timeout_seconds = 60;
  const auto run = testing::run_driver_in_pty({"viewtest", "--frames", "3000", "--fps", "30"}, options);
  EXPECT_EQ(run.status, 0);
  const std::string& out = run.output;
  const std::size_t open = out.find("\x1b[?1049h\x1b[?25l");
  ASSERT_NE(open, std::string::npos);
  // 240 x 180 in 100 x 28 cells: 74 columns by 28 rows.
  const std::size_t image = out.find("\x1b_Gf=100,a=T,i=1,q=2,c=74,r=28,z=0,C=1,m=", open);
  ASSERT_NE(image, std::string::npos) << out.substr(0, 200);
  EXPECT_NE(out.find("\x1b_Ga=d,d=I,i=2,q=2\x1b\\", image), std::string::npos);
  EXPECT_NE(out.find("\x1b[1m[demo]\x1b[0m "), std::string::npos);
  const std::size_t done = out.find("[viewtest] done.");
  ASSERT_NE(done, std::string::npos);
  const std::size_t restored = out.find("\x1b[?25h\x1b[?1049l", done);
  EXPECT_NE(restored, std::string::npos);
  // Nothing is drawn once the screen is given back.
  if (restored != std::string::npos) {
    EXPECT_EQ(out.find("\x1b_G", restored), std::string::npos);
  }
}

TEST(ViewtestPty, KittyImagesOnTheAlternateScreenUntilAQuitKey) {
  expect_kitty_run_ended_by("q");
  // Ctrl-C arrives as a byte in raw mode: a quit key, not a signal.
  expect_kitty_run_ended_by("\x03");
}

TEST(ViewtestPty, AResizeRedrawsTheLastFrameAndOnlyThat) {
  PtyOptions options;
  options.env = {{"TERM", "xterm-kitty"}, {"TMUX", std::nullopt}, {"STY", std::nullopt},
                 {"TERM_PROGRAM", std::nullopt}, {"KITTY_WINDOW_ID", std::nullopt}, {"TAVREL_LOG", "off"}};
  options.resize_to = std::make_pair(std::uint16_t{60}, std::uint16_t{20});
  {
    // One step, then a second's sleep: a second image can only come from
    // the key thread redrawing at the new size (60 x 18 cells: 48 x 18).
    // The key thread looks every 100 ms; a run that went on for less than
    // 700 ms after the resize (a heavily loaded machine) says nothing and
    // is run again.
    testing::PtyRun run;
    for (int attempt = 0; attempt < 5; ++attempt) {
      TempDir dir;
      options.cwd = dir.path().string();
      options.send_after = "\x1b_Ga=d,d=I,i=2,q=2\x1b\\";
      run = testing::run_driver_in_pty({"viewtest", "--frames", "1", "--fps", "1"}, options);
      if (run.ran_after_send && *run.ran_after_send >= std::chrono::milliseconds(700)) break;
    }
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(run.ran_after_send);
    EXPECT_GE(*run.ran_after_send, std::chrono::milliseconds(700));
    const std::size_t first = run.output.find("\x1b_Gf=100,a=T,i=1,q=2,c=58,r=22,");
    ASSERT_NE(first, std::string::npos) << run.output.substr(0, 300);
    EXPECT_NE(run.output.find("\x1b_Gf=100,a=T,i=2,q=2,c=48,r=18,", first), std::string::npos);
    EXPECT_NE(run.output.find("\x1b[19;1H\x1b[2K"), std::string::npos);  // the sources row moved up
  }
  {
    // Before any frame there is nothing to redraw.
    TempDir dir;
    options.cwd = dir.path().string();
    options.send_after = "\x1b[?25l";
    const auto run = testing::run_driver_in_pty({"viewtest", "--no-frames", "--frames", "5", "--fps", "10"}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("[viewtest] done."), std::string::npos);
    EXPECT_EQ(run.output.find("\x1b[H"), std::string::npos) << run.output;
  }
}

// The output of a shell command.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// Which SGR attributes hold at each byte of a captured pane: bold (1) and
// dim (2), set and cleared as the terminal would.
struct Attributes {
  bool bold = false;
  bool dim = false;
};

Attributes attributes_at(const std::string& text, std::size_t at) {
  Attributes now;
  const std::regex sgr(R"(\x1b\[([0-9;]*)m)");
  for (auto it = std::sregex_iterator(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), sgr);
       it != std::sregex_iterator(); ++it) {
    std::stringstream params((*it)[1].str());
    std::string p;
    bool any = false;
    while (std::getline(params, p, ';')) {
      any = true;
      if (p.empty() || p == "0") now = {};
      if (p == "1") now.bold = true;
      if (p == "2") now.dim = true;
      if (p == "22") now = {};
      if (p == "38" || p == "48") break;  // colour parameters follow; no attribute among them
    }
    if (!any) now = {};
  }
  return now;
}

TEST(ViewtestTmux, HalfBlocksAndBothTextRowsInThePane) {
  if (command_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  const std::string socket = (dir.path() / "tmux.sock").string();
  const std::string tmux = "env -u TMUX tmux -S '" + socket + "' -f /dev/null";
  const std::string run = "cd '" + dir.path().string() + "' && TAVREL_LOG=off exec '" + testing::driver_path() +
                          "' viewtest --frames 1200 --fps 20";
  ASSERT_EQ(std::system((tmux + " new-session -d -x 60 -y 16 \"" + run + "\"").c_str()), 0);
  std::string pane;
  for (int tries = 0; tries < 300; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pane = command_output(tmux + " capture-pane -p -e 2>/dev/null");
    if (pane.find("[demo]") != std::string::npos && pane.find("ep 1/1  step ") != std::string::npos) break;
  }
  (void)std::system((tmux + " kill-server 2>/dev/null").c_str());

  std::vector<std::string> lines;
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < pane.size();) {
    const std::size_t end = pane.find('\n', at);
    starts.push_back(at);
    lines.push_back(pane.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? pane.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 16u) << pane;
  // The image: 60 columns of half blocks in 24-bit colour on the first row.
  EXPECT_NE(lines[0].find("\x1b[38;2;"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\u2580"), std::string::npos);
  const std::string& sources = lines[14];
  const std::size_t demo = sources.find("[demo]");
  ASSERT_NE(demo, std::string::npos) << sources;
  EXPECT_TRUE(attributes_at(pane, starts[14] + demo).bold);
  const std::size_t hints = sources.find("n skip ep  \u00b7  q quit");
  ASSERT_NE(hints, std::string::npos) << sources;
  EXPECT_FALSE(attributes_at(pane, starts[14] + hints).bold);
  EXPECT_TRUE(attributes_at(pane, starts[14] + hints).dim);
  const std::string& status = lines[15];
  const std::size_t step = status.find("ep 1/1  step ");
  ASSERT_NE(step, std::string::npos) << status;
  EXPECT_TRUE(attributes_at(pane, starts[15] + step).dim);
  EXPECT_NE(status.find("R "), std::string::npos);
}

}  // namespace viewtest_test
}  // namespace tavrel::cli
