// The viewer's page in a real browser: headless Chromium loads it from a
// viewer with two sources and a HUD, runs its fetches and timers, and the
// DOM it ends with is checked. A screenshot is left beside the test
// (viewer_page.png in the working directory) for a person to look at.
#include "viewer/viewer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace tavrel::viewer {
namespace viewer_page_test {

namespace fs = std::filesystem;

// Runs `command` through the shell and returns its standard output, or
// nullopt when it did not exit with status 0.
std::optional<std::string> output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// One headless Chromium run with a profile of its own, killed (with every
// process it started) after a minute and run again, up to three times:
// under heavy load Chromium now and then never finishes a run, whatever
// the page does, and a browser that hangs says nothing about the page.
std::string run_chromium(const std::string& binary, const std::string& arguments) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    char profile_pattern[] = "/tmp/tavrel-viewer-chromium-XXXXXX";
    if (::mkdtemp(profile_pattern) == nullptr) return {};
    const fs::path profile = profile_pattern;
    const auto out = output_of("timeout -k 5 60 " + binary + " --headless --no-sandbox --disable-gpu --no-first-run" +
                               " --user-data-dir=" + profile.string() + " --virtual-time-budget=3000 " + arguments +
                               " 2>/dev/null");
    std::error_code ec;
    fs::remove_all(profile, ec);
    if (out) return *out;
  }
  return {};
}

TEST(ViewerPage, ChromiumShowsTheSourcesAndTheHudAsText) {
  const char* const binary = "/usr/bin/chromium";
  if (::access(binary, X_OK) != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "chromium is missing (scripts/deps.txt installs it)";
    GTEST_SKIP() << "chromium is not installed; the page is checked in CI";
  }
  auto opened = viewer_open({ViewerBackend::http(0)}, 30, /*use_png=*/true, 75);
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<Viewer> viewer = std::move(*opened);
  ASSERT_NE(viewer->http, nullptr);
  viewer_set_sources(*viewer, {"front", "<b>wrist</b>"}, 1);
  HudRecord hud;
  hud.step = 7;
  hud.reward = 1.5;
  hud.outcome = "<i>running</i>";
  hud.elapsed_s = 5.9;
  hud.episode = 1;
  hud.episodes = 3;
  hud.model_ms = 2.25;
  hud.env_ms = 12.6;
  hud.width = 4;
  hud.height = 2;
  viewer_set_hud(*viewer, hud);
  const std::vector<std::uint8_t> frame(4 * 2 * 3, 200);
  viewer_feed_frame(*viewer, frame, 4, 2, 3);

  const std::string url = "http://127.0.0.1:" + std::to_string(viewer->http->port()) + "/";
  const std::string dom = run_chromium(binary, "--dump-dom " + url);
  const fs::path screenshot = fs::current_path() / "viewer_page.png";
  (void)run_chromium(binary, "--window-size=640,480 --screenshot=" + screenshot.string() + " " + url);

  ASSERT_NE(dom.find("<title>tavrel viewer</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<div id=\"bar\"><button>front</button><button class=\"sel\">&lt;b&gt;wrist&lt;/b&gt;</button></div>"),
            std::string::npos)
      << "labels are text, the selected one has the class sel:\n"
      << dom;
  EXPECT_NE(dom.find("title=\"end the current episode and advance (n)\">end episode \u25b8</button>"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<div id=\"hud\">ep 1/3   \u00b7   step 7   \u00b7   0:05   \u00b7   model 2.3ms   \u00b7   "
                     "env 13ms   \u00b7   4\u00d72   \u00b7   R 1.50   \u00b7   &lt;i&gt;running&lt;/i&gt;</div>"),
            std::string::npos)
      << dom;
  EXPECT_TRUE(fs::exists(screenshot));
  viewer_close(std::move(viewer));
}

}  // namespace viewer_page_test
}  // namespace tavrel::viewer
