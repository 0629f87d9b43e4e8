// A stub `docker` first on PATH: a Python script that answers each call from
// a scenario (per subcommand, answers in order, the last one repeating) and
// records the call: its arguments, working directory, DOCKER_BUILDKIT, and,
// when a Dockerfile lies in the working directory (a build), the Dockerfile
// and the files of the build context.
//
// The subcommand is the first argument, or the first two for "image",
// "buildx" and "container" ("image inspect", "buildx create", "container
// inspect"). A call without an answer
// exits 97 with "stub: no answer for {subcommand}".
#pragma once

#include "base/json_writer.h"
#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::sandbox::testing {

struct StubAnswer {
  std::string out = {};
  std::string err = {};
  int exit = 0;
};

struct StubCall {
  std::vector<std::string> argv;
  std::string cwd;
  std::string buildkit;
  std::optional<std::string> dockerfile;
  std::vector<std::string> files;
};

class DockerStub {
 public:
  DockerStub() {
    bin_ = temp_.path() / "bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(temp_.path() / "calls");
    write_script(bin_ / "docker", std::string(R"PY(#!/usr/bin/python3 -S
import json, os, shutil, sys
DIR = )PY") + "'" + temp_.path().string() + "'" + R"PY(
args = sys.argv[1:]
key = " ".join(args[:2]) if args and args[0] in ("image", "buildx", "container") else (args[0] if args else "")
def bump(name):
    path = os.path.join(DIR, name)
    n = int(open(path).read()) if os.path.exists(path) else 0
    open(path, "w").write(str(n + 1))
    return n
n = bump("count") + 1
call = os.path.join(DIR, "calls", "%06d" % n)
os.makedirs(call)
open(os.path.join(call, "argv"), "wb").write(b"\0".join(os.fsencode(a) for a in args))
open(os.path.join(call, "cwd"), "w").write(os.getcwd())
open(os.path.join(call, "buildkit"), "w").write(os.environ.get("DOCKER_BUILDKIT", "unset"))
if os.path.exists("Dockerfile"):
    shutil.copy("Dockerfile", os.path.join(call, "dockerfile"))
    files = sorted(os.path.relpath(os.path.join(r, f), ".") for r, ds, fs in os.walk(".") for f in fs)
    open(os.path.join(call, "files"), "w").write("\n".join(files))
scenario = json.load(open(os.path.join(DIR, "scenario.json")))
answers = scenario.get(key, [])
used = bump("used-" + key.replace(" ", "_"))
if not answers:
    sys.stderr.write("stub: no answer for " + key)
    sys.exit(97)
a = answers[min(used, len(answers) - 1)]
sys.stdout.buffer.write(a["out"].encode())
sys.stderr.buffer.write(a["err"].encode())
sys.exit(a["exit"])
)PY");
    write_scenario();
    path_ = std::make_unique<PathOverride>(bin_);
  }

  // Adds the next answer for `subcommand`.
  void answer(const std::string& subcommand, StubAnswer a) {
    scenario_[subcommand].push_back(std::move(a));
    write_scenario();
  }

  std::vector<StubCall> calls() const {
    std::vector<StubCall> out;
    std::vector<std::filesystem::path> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path() / "calls")) dirs.push_back(entry.path());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) {
      StubCall call;
      const std::string argv = read_file(dir / "argv");
      std::size_t start = 0;
      if (!argv.empty()) {
        for (;;) {
          const auto nul = argv.find('\0', start);
          call.argv.push_back(argv.substr(start, nul == std::string::npos ? nul : nul - start));
          if (nul == std::string::npos) break;
          start = nul + 1;
        }
      }
      call.cwd = read_file(dir / "cwd");
      call.buildkit = read_file(dir / "buildkit");
      if (std::filesystem::exists(dir / "dockerfile")) {
        call.dockerfile = read_file(dir / "dockerfile");
        std::istringstream files(read_file(dir / "files"));
        for (std::string f; std::getline(files, f);) call.files.push_back(f);
      }
      out.push_back(std::move(call));
    }
    return out;
  }

  // The first argument of each call (two for "image", "buildx" and
  // "container").
  std::vector<std::string> subcommands() const {
    std::vector<std::string> out;
    for (const StubCall& c : calls()) {
      if (c.argv.empty()) continue;
      out.push_back(c.argv.size() > 1 && (c.argv[0] == "image" || c.argv[0] == "buildx" || c.argv[0] == "container")
                      ? c.argv[0] + " " + c.argv[1]
                      : c.argv[0]);
    }
    return out;
  }

  const std::filesystem::path& dir() const { return temp_.path(); }

 private:
  void write_scenario() {
    base::JsonWriter out;
    out.begin_object();
    for (const auto& [key, answers] : scenario_) {
      out.key(key);
      out.begin_array();
      for (const StubAnswer& a : answers) {
        out.begin_object();
        out.key("out");
        out.string(a.out);
        out.key("err");
        out.string(a.err);
        out.key("exit");
        out.unsigned_integer(static_cast<std::uint64_t>(a.exit));
        out.end_object();
      }
      out.end_array();
    }
    out.end_object();
    write_script(temp_.path() / "scenario.json", out.text());
  }

  TempDir temp_;
  std::filesystem::path bin_;
  std::map<std::string, std::vector<StubAnswer>> scenario_;
  std::unique_ptr<PathOverride> path_;
};

}  // namespace tavrel::sandbox::testing
