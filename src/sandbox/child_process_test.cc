// The child runner: no shell, both streams drained in full, one extra
// variable and a working directory for one child, start errors with errno.
#include "sandbox/child_process.h"

#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdlib>

namespace tavrel::sandbox {
namespace child_process_test {

// A start failure is recorded without ending the test, and a default output is returned. Its
// status reads as success and its streams are empty, so later checks may still run on it.
ChildOutput run_ok(ChildCommand command) {
  auto run = run_child(command);
  EXPECT_TRUE(run.has_value()) << "start failed with errno " << (run ? 0 : run.error().os_error);
  return run ? *run : ChildOutput{};
}

TEST(RunChild, ArgumentsReachTheProgramUnexpanded) {
  // Each argument arrives as one word: no shell splits, globs or expands it.
  const auto out = run_ok({"printf", {"%s|", "a b", "$HOME", "*", "'q'", "; echo no"}, std::nullopt, std::nullopt});
  // printf reuses its format until the arguments run out, so each word ends in its own bar. Had "a
  // b" been split, the output would begin "a|b|".
  EXPECT_EQ(out.stdout_bytes, "a b|$HOME|*|'q'|; echo no|");
  EXPECT_TRUE(out.status.success());
}

TEST(RunChild, DrainsLargeOutputOnBothStreamsAndReadsNothingFromStdin) {
  // 1 MiB on each stream overfills both pipes: a runner reading one stream
  // to its end before the other would hang here.
  const auto out = run_ok({"sh",
                           {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; "
                                  "head -c 1048576 /dev/zero; cat; echo end"},
                           std::nullopt, std::nullopt});
  // Two blocks of 1 MiB plus the four bytes of "end\n". The cat adds nothing because standard
  // input is /dev/null; on an inherited terminal it would wait for input.
  EXPECT_EQ(out.stdout_bytes.size(), 2u * 1048576 + 4);
  EXPECT_EQ(out.stderr_bytes.size(), 1048576u);
  EXPECT_TRUE(out.stdout_bytes.ends_with("end\n"));
}

TEST(RunChild, ExtraVariableAndWorkingDirectoryApplyToThatChildOnly) {
  testing::TempDir dir;
  ::setenv("TAVREL_CHILD_TEST_VAR", "parent", 1);
  const auto out = run_ok({"sh",
                           {"-c", "printf '%s|%s' \"$TAVREL_CHILD_TEST_VAR\" \"$(pwd)\""},
                           std::pair<std::string, std::string>{"TAVREL_CHILD_TEST_VAR", "child"},
                           dir.path()});
  // The child sees its own value in place of the inherited "parent", and starts in the given
  // directory.
  EXPECT_EQ(out.stdout_bytes, "child|" + dir.path().string());
  EXPECT_STREQ(std::getenv("TAVREL_CHILD_TEST_VAR"), "parent");
  // A second child without the extra variable gets the parent's value again, so nothing carried
  // over from the first run.
  const auto plain = run_ok({"sh", {"-c", "printf '%s' \"$TAVREL_CHILD_TEST_VAR\""}, std::nullopt, std::nullopt});
  EXPECT_EQ(plain.stdout_bytes, "parent");
  ::unsetenv("TAVREL_CHILD_TEST_VAR");
}

TEST(RunChild, ExitStatusAndSignalTexts) {
  const auto failed = run_ok({"sh", {"-c", "exit 3"}, std::nullopt, std::nullopt});
  EXPECT_EQ(failed.status, (ExitStatus{false, 3}));
  EXPECT_EQ(failed.status.text(), "exit status: 3");
  // The shell expands $$ to its own process id and kills itself, so the wait status reports signal
  // 9 and not an exit code.
  const auto killed = run_ok({"sh", {"-c", "kill -9 $$"}, std::nullopt, std::nullopt});
  EXPECT_EQ(killed.status, (ExitStatus{true, 9}));
  EXPECT_EQ(killed.status.text(), "signal: 9");
  EXPECT_FALSE(killed.status.success());
}

TEST(RunChild, TheChildGetsDefaultSigpipeAndNoBlockedSignals) {
  // As under Python: SIGPIPE ignored and SIGTERM blocked in the parent.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // grep reads its own status file. The mask and the ignored signals pass through the shell's
  // exec, so they show what the shell was started with. The parent's settings are restored before
  // the checks, so a failed assertion cannot leave SIGTERM blocked for later tests.
  const auto out = run_ok({"sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, std::nullopt, std::nullopt});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_NE(out.stdout_bytes.find("SigBlk:\t0000000000000000"), std::string::npos) << out.stdout_bytes;
  // SIGPIPE is signal 13, bit 12 of the ignored set.
  const auto ign = out.stdout_bytes.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The label with its tab is 8 characters long, and the mask follows as 16 hexadecimal digits.
  const unsigned long long ignored = std::stoull(out.stdout_bytes.substr(ign + 8, 16), nullptr, 16);
  // Only bit 12, 0x1000, is tested: the runner resets SIGPIPE alone, so other signals ignored by
  // the parent may still be set here.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunChild, AProgramMissingFromPathIsNotFound) {
  testing::TempDir empty;
  testing::PathOverride path(empty.path(), false);
  auto run = run_child({"git", {"--version"}, std::nullopt, std::nullopt});
  ASSERT_FALSE(run.has_value());
  // The error comes from the lookup in the parent, before any pipe is made or process spawned.
  EXPECT_EQ(run.error().os_error, ENOENT);
}

TEST(RunChild, ATimeLimitKillsTheChildAndWhatItStarted) {
  // The shell starts a grandchild that holds the pipes open; both go.
  ChildCommand command{"sh", {"-c", "echo started; sleep 300 & sleep 300"}, std::nullopt, std::nullopt};
  command.time_limit = std::chrono::seconds(1);
  // Sends the kill to the whole group. Without it only the shell's own process would be hit, and
  // the background sleep would live on.
  command.own_process_group = true;
  const auto started = std::chrono::steady_clock::now();
  const auto out = run_ok(command);
  // This is the configured limit, not the time that passed.
  EXPECT_EQ(out.timed_out_after, std::chrono::seconds(1));
  EXPECT_FALSE(out.status.success());
  // Output read before the limit is kept.
  EXPECT_EQ(out.stdout_bytes, "started\n");
  EXPECT_EQ(failure_detail(out), "no answer within 1 s");
  // Far below the children's 300 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
}

TEST(RunChild, RemovedVariablesAndMoreVariablesApplyToTheChild) {
  ::setenv("TAVREL_CHILD_GONE", "parent", 1);
  // The form ${NAME-unset} falls back only when the variable is absent. A variable merely set to
  // empty would print nothing, so this tells removal from emptying.
  ChildCommand command{"sh", {"-c", "printf '%s|%s' \"${TAVREL_CHILD_GONE-unset}\" \"$TAVREL_CHILD_MORE\""},
                       std::nullopt, std::nullopt};
  command.removed_env = {"TAVREL_CHILD_GONE"};
  command.more_env = {{"TAVREL_CHILD_MORE", "more"}};
  EXPECT_EQ(run_ok(command).stdout_bytes, "unset|more");
  EXPECT_STREQ(std::getenv("TAVREL_CHILD_GONE"), "parent");
  ::unsetenv("TAVREL_CHILD_GONE");
}

TEST(RunChild, OnlyAbsoluteSearchPathEntriesFindAProgram) {
  testing::TempDir dir;
  testing::write_script(dir.path() / "tavrel-probe", "#!/bin/sh\necho probe\n");
  // Found through an absolute entry, never through an empty, "." or relative
  // one read against the working directory.
  const auto relative = std::filesystem::relative(dir.path(), std::filesystem::current_path());
  struct Case {
    std::string entry;
    std::optional<std::filesystem::path> working_dir;
  };
  // In the first two cases the probe lies in the child's working directory, and in the third the
  // entry leads to it from the parent's. A lookup that accepted such entries would find it each
  // time.
  for (const Case& c : {Case{"", dir.path()}, Case{".", dir.path()}, Case{relative.string(), std::nullopt}}) {
    SCOPED_TRACE("entry '" + c.entry + "'");
    testing::PathOverride path(c.entry, true);
    ChildCommand command{"tavrel-probe", {}, std::nullopt, c.working_dir};
    auto run = run_child(command);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().os_error, ENOENT);
  }
  testing::PathOverride path(dir.path(), true);
  // With the same directory given as an absolute entry, the lookup returns the full path.
  EXPECT_EQ(find_program("tavrel-probe").value(), dir.path() / "tavrel-probe");
  EXPECT_EQ(run_ok({"tavrel-probe", {}, std::nullopt, std::nullopt}).stdout_bytes, "probe\n");
}

TEST(RunChild, OutputIsDecodedWithReplacementCharacters) {
  // printf turns the octal escapes into the bytes FF and E2 82. The second pair is a three-byte
  // sequence cut short.
  const auto out = run_ok({"printf", {"a\\377b\\342\\202 \\n"}, std::nullopt, std::nullopt});
  // The lone byte and the cut sequence each become one U+FFFD, written EF BF BD. The literal is
  // split because a "b" straight after \xBD would be read as another hexadecimal digit.
  EXPECT_EQ(out.stdout_text(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD \n");
  const auto err = run_ok({"sh", {"-c", "printf '  oops \\n\\n' >&2"}, std::nullopt, std::nullopt});
  EXPECT_EQ(err.trimmed_stderr(), "oops");
}

}  // namespace child_process_test
}  // namespace tavrel::sandbox
