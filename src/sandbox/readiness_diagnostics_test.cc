// The report of a container that never became ready, byte for byte.
#include "sandbox/readiness_diagnostics.h"

#include "sandbox/testing/docker_stub.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace readiness_diagnostics_test {

using testing::StubAnswer;

TEST(ReadinessDiagnostics, ReportWithStateLogsAndHint) {
  testing::DockerStub stub;
  // The state and the exit code are given on separate lines, followed by an empty line that leaves
  // no trace in the report.
  stub.answer("inspect", {"exited\n1\n\n"});
  stub.answer("logs", {"Traceback\nboom\n", "warning: x\n"});
  const auto report = readiness_diagnostics("cid", "tavrel-sandbox-x-1", "sandbox container did not respond within 30 seconds",
                                            std::string("try local"));
  // The blank line before "warning: x" comes from joining the streams: stdout ends in its own line
  // feed and the separator adds another. The one before "hint" arises likewise from the end of
  // stderr.
  EXPECT_EQ(report.full_text(),
            "sandbox container did not become ready: sandbox container did not respond within 30 seconds\n"
            "container id: cid\n"
            "container name: tavrel-sandbox-x-1\n"
            "container state: status=exited, exit_code=1\n"
            "container logs:\nTraceback\nboom\n\nwarning: x\n"
            "\nhint: try local");
  // A chain of one is the report itself, without causes.
  EXPECT_EQ(report.chain().size(), 1u);
  // Index 1 also fixes the order, since the state query has to be call 0.
  EXPECT_EQ(stub.calls().at(1).argv, (std::vector<std::string>{"logs", "cid"}));
}

TEST(ReadinessDiagnostics, StateAndLogLinesTable) {
  struct Row {
    const char* why;
    StubAnswer inspect;
    StubAnswer logs;
    std::string tail;  // what follows "container name: n\n"
  };
  // The first two rows both make inspect exit with 1; the stderr text decides between "container
  // not found" and a failed inspect. The second row also shows that logs made of whitespace alone
  // count as empty.
  const std::vector<Row> rows = {
      {"unknown container", {"", "No such container: cid", 1}, {"", "", 0},
       "container state: unavailable (container not found)\ncontainer logs: <empty>"},
      {"inspect failure", {"", "boom", 1}, {" \n\t", "", 0},
       "container state: unavailable (docker inspect failed: boom)\ncontainer logs: <empty>"},
      {"logs read whatever the exit status", {"running\n0\n"}, {"", "Error: no logs", 1},
       "container state: status=running, exit_code=0\ncontainer logs:\nError: no logs"},
      {"stdout alone, no separator", {"running\n0\n"}, {"only out", "", 0},
       "container state: status=running, exit_code=0\ncontainer logs:\nonly out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // A new stub for each row keeps answers and recorded calls from carrying over to the next.
    testing::DockerStub stub;
    stub.answer("inspect", row.inspect);
    stub.answer("logs", row.logs);
    EXPECT_EQ(readiness_diagnostics("cid", "n", "m", std::nullopt).full_text(),
              "sandbox container did not become ready: m\ncontainer id: cid\ncontainer name: n\n" + row.tail);
  }
}

TEST(ReadinessDiagnostics, LongLogsKeepTheirLastBytesFromACharacterBoundary) {
  testing::DockerStub stub;
  stub.answer("inspect", {"running\n0\n"});
  // The "H" marks the one byte over the limit. It must be missing from the report, which proves
  // that the end of the logs is kept and not the beginning.
  const std::string ascii = "H" + std::string(65536, 'x');  // 65,537 bytes
  stub.answer("logs", {ascii});
  const std::string prefix = "sandbox container did not become ready: m\ncontainer id: cid\ncontainer name: n\n"
                             "container state: status=running, exit_code=0\ncontainer logs:\n";
  EXPECT_EQ(readiness_diagnostics("cid", "n", "m", std::nullopt).full_text(),
            prefix + "[truncated to last 65536 bytes]\n" + std::string(65536, 'x'));

  // "é" is two bytes; byte (length - 65536) falls on its second byte, so the
  // tail starts one byte later, at the next character.
  const std::string split = "ab\xC3\xA9" + std::string(65535, 'y');
  // The size fixes where the cut falls: 65,539 - 65,536 = 3, and after "a", "b" and the first byte
  // of "é", index 3 is the second byte of "é".
  ASSERT_EQ(split.size(), 65539u);
  // The result is 65,535 bytes long, one short of the limit, because the split character is
  // dropped whole.
  EXPECT_EQ(log_tail(split, 65536), std::string(65535, 'y'));
  EXPECT_EQ(log_tail("short", 65536), "short");
}

}  // namespace readiness_diagnostics_test
}  // namespace tavrel::sandbox
