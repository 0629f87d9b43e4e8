// Orphan reaping: the listing rows, and which containers go.
#include "sandbox/orphan_reaping.h"

#include "sandbox/container_run.h"
#include "sandbox/testing/docker_stub.h"
#include "sandbox/testing/inspect_json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

namespace tavrel::sandbox {
namespace orphan_reaping_test {

using testing::InspectedFixture;
using testing::sandbox_labels;

// Every fixture passes through parse_container_inspection before sandbox_row sees it, so the table
// checks the JSON reading and the row rules together.
TEST(SandboxRow, Table) {
  using Labels = std::vector<std::pair<std::string, std::string>>;
  // An expected nullopt means that no row is made. The last four entries cover this: no labels, a
  // sandbox label of "0", one of "1 " (the value must match whole, blanks included), and an empty
  // state.
  const std::pair<InspectedFixture, std::optional<SandboxContainerRow>> rows[] = {
      {{"abc", "running", sandbox_labels("42", "pid:[1]")}, SandboxContainerRow{"abc", 42, "pid:[1]", "running"}},
      {{"abc", "exited", sandbox_labels("+42")}, SandboxContainerRow{"abc", 42, std::nullopt, "exited"}},
      {{"abc", "created", sandbox_labels("", "pid:[1]")}, SandboxContainerRow{"abc", std::nullopt, "pid:[1]", "created"}},
      {{"abc", "exited", Labels{{"tavrel.sandbox", "1"}, {"tavrel.sandbox.owner-pid", ""}}},
       SandboxContainerRow{"abc", std::nullopt, std::nullopt, "exited"}},
      // An owner that is not a number is no owner: the container is judged by
      // its own state, and a forged row inside the label names nothing.
      {{"abc", "exited", sandbox_labels("x1", "pid:[1]")}, SandboxContainerRow{"abc", std::nullopt, "pid:[1]", "exited"}},
      {{"abc", "exited", sandbox_labels(" 42 ", " pid:[1]")}, SandboxContainerRow{"abc", 42, "pid:[1]", "exited"}},
      {{"abc", "exited", sandbox_labels("4294967296")}, SandboxContainerRow{"abc", std::nullopt, std::nullopt, "exited"}},
      {{"abc", "running", sandbox_labels("42\nvictim|1|pid:[1]|running")},
       SandboxContainerRow{"abc", std::nullopt, std::nullopt, "running"}},
      // Only a container that carries the sandbox label itself.
      {{"abc", "exited", std::nullopt}, std::nullopt},
      {{"abc", "exited", Labels{{"tavrel.sandbox", "0"}, {"tavrel.sandbox.owner-pid", "42"}}}, std::nullopt},
      {{"abc", "exited", Labels{{"tavrel.sandbox", "1 "}}}, std::nullopt},
      {{"abc", "", sandbox_labels("42")}, std::nullopt},
  };
  for (const auto& [fixture, row] : rows) {
    auto parsed = parse_container_inspection(testing::inspect_json({fixture}));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().full_text();
    // This must stay a fatal assertion, because front() on an empty vector is undefined behaviour.
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(sandbox_row(parsed->front()), row) << testing::inspect_json({fixture});
  }
}

// The texts go wrong at different depths: no JSON, an object in place of the array, an entry
// without an id, an id that is a number, labels given as an array, and a label whose value is a
// number. They share one message, so a caller cannot tell them apart by it.
TEST(ParseContainerInspection, RefusesWhatIsNotTheEnginesDocument) {
  for (const std::string text : {"", "{}", "[{}]", "[{\"Id\":7}]", "[{\"Id\":\"a\",\"Config\":{\"Labels\":[]}}]",
                                 "[{\"Id\":\"a\",\"Config\":{\"Labels\":{\"x\":1}}}]", "a|1|n|running"}) {
    auto parsed = parse_container_inspection(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), "docker inspect gave unreadable output") << text;
  }
}

// `docker inspect` of the listed ids answers with `containers`; every later
// inspect (the one stop_container makes) with the container it names.
void answer_inspections(testing::DockerStub& stub, const std::vector<InspectedFixture>& containers) {
  // The stub uses the answers of one subcommand in the order they were registered. Call this
  // before adding the answers for stop_container's inspections, or the listing's inspection would
  // get the wrong document.
  stub.answer("container inspect", {testing::inspect_json(containers)});
}

TEST(ReapOrphans, WhichContainersGo) {
  const std::string self = std::to_string(::getpid());
  // Fixtures that carry this value count as being in this process's namespace, which is the
  // condition for their owner id to be probed.
  const std::string ns = owner_pid_namespace().value();
  // The cases come in contrasting groups. "gone" is removed although it is running, because its
  // owner is dead, while "alive" stays although it has exited. "other-ns" and "no-ns" carry the
  // same id 1001 as "gone" but stay, since that id means nothing outside the known namespace.
  const std::vector<InspectedFixture> containers = {
      {"own-exited", "exited", sandbox_labels(self, ns)},
      {"own-running", "running", sandbox_labels(self, ns)},
      {"ownerless-exited", "exited", sandbox_labels()},
      {"ownerless-running", "Running", sandbox_labels()},
      {"nonnumeric-created", "created", sandbox_labels("abc", ns)},
      {"gone", "running", sandbox_labels("1001", ns)},
      {"alive", "exited", sandbox_labels("1002", ns)},
      {"other-user", "running", sandbox_labels("1003", ns)},
      {"other-ns", "exited", sandbox_labels("1001", "pid:[1]")},
      {"no-ns", "exited", sandbox_labels("1001")},
      {"unlabelled", "exited", std::nullopt},
  };
  testing::DockerStub stub;
  // The listed ids differ on purpose from those in the inspection answer. The expected removals
  // use the inspected ids, which shows that the listing serves only as the argument list of the
  // inspection.
  stub.answer("ps", {"aa\nbb\n"});
  answer_inspections(stub, containers);
  // stop_container's own inspection of each container it removes.
  for (const char* id : {"ownerless-exited", "nonnumeric-created", "gone"}) {
    // These answers are consumed one per removal, so the loop must name the containers in the
    // order in which they are removed.
    stub.answer("container inspect", {testing::inspect_json({{id, "exited", sandbox_labels()}})});
  }
  // This single answer serves the three removals.
  stub.answer("rm", {""});
  std::vector<std::uint32_t> probed;
  // The injected probe makes the result independent of the processes really running on the
  // machine: 1001 is gone, 1002 exists, and 1003 exists but may not be signalled.
  const auto removed = reap_orphans([&](std::uint32_t pid) {
    probed.push_back(pid);
    if (pid == 1001) return ESRCH;
    if (pid == 1003) return EPERM;  // alive, another user's
    return 0;
  });
  ASSERT_TRUE(removed.has_value()) << removed.error().full_text();
  EXPECT_EQ(*removed, (std::vector<std::string>{"ownerless-exited", "nonnumeric-created", "gone"}));
  // The exact list also proves what was not probed: this process's own id, and the 1001 of
  // "other-ns" and "no-ns", which would otherwise appear a second and third time.
  EXPECT_EQ(probed, (std::vector<std::uint32_t>{1001, 1002, 1003}));
  const auto calls = stub.calls();
  // Without --all, docker ps lists running containers alone and the exited orphans would be
  // missed. --no-trunc makes --quiet print full ids.
  EXPECT_EQ(calls.at(0).argv, (std::vector<std::string>{"ps", "--all", "--no-trunc", "--quiet", "--filter",
                                                        "label=tavrel.sandbox=1"}));
  // The listed ids go into one inspect call as separate arguments.
  EXPECT_EQ(calls.at(1).argv, (std::vector<std::string>{"container", "inspect", "aa", "bb"}));
  std::vector<std::string> rm_ids;
  for (const auto& c : calls) {
    // The id is expected directly after "rm"; arguments behind it are not checked here.
    if (c.argv.at(0) == "rm") rm_ids.push_back(c.argv.at(1));
  }
  EXPECT_EQ(rm_ids, *removed);
}

// A label value may hold line feeds and the bars of a text template; the
// container carrying it can only ever be judged itself, and nothing without
// the sandbox label is touched even when a listing names it.
TEST(ReapOrphans, AForgedLabelNamesNoOtherContainer) {
  const std::string ns = owner_pid_namespace().value();
  testing::DockerStub stub;
  stub.answer("ps", {"aa\nbb\n"});
  answer_inspections(stub, {{"forged", "running", sandbox_labels("x\nvictim|1001|" + ns + "|running", ns)},
                            {"gone", "exited", sandbox_labels("1001", ns)}});
  // The container of the listing is no sandbox by the time it is stopped.
  stub.answer("container inspect", {testing::inspect_json({{"gone", "exited", std::nullopt}})});
  // The probe reports every owner as gone, so a container that stays is held back by its labels or
  // state and not by a living owner.
  const auto removed = reap_orphans([](std::uint32_t) { return ESRCH; });
  ASSERT_TRUE(removed.has_value()) << removed.error().full_text();
  EXPECT_EQ(*removed, std::vector<std::string>{});
  // The second inspection belongs to the stop of "gone". It finds no sandbox label any more, so no
  // "rm" follows and the id is missing from the result.
  EXPECT_EQ(stub.subcommands(), (std::vector<std::string>{"ps", "container inspect", "container inspect"}));
}

TEST(ReapOrphans, AFailedRemovalIsLeftOutAndTheRestGoOn) {
  testing::DockerStub stub;
  stub.answer("ps", {"aa\nbb\n"});
  answer_inspections(stub, {{"a", "exited", sandbox_labels()}, {"b", "exited", sandbox_labels()}});
  stub.answer("container inspect", {testing::inspect_json({{"a", "exited", sandbox_labels()}})});
  stub.answer("container inspect", {testing::inspect_json({{"b", "exited", sandbox_labels()}})});
  // The fields of an answer are stdout, stderr and exit status. This failure meets "a", the first
  // container, and the next answer lets "b" go.
  stub.answer("rm", {"", "device busy", 1});
  stub.answer("rm", {""});
  EXPECT_EQ(reap_orphans([](std::uint32_t) { return 0; }).value(), (std::vector<std::string>{"b"}));
}

TEST(ReapOrphans, EmptyListingAndListingFailures) {
  {
    testing::DockerStub stub;
    // A lone line feed holds no id. The inspection must then be skipped, as the list of
    // subcommands below confirms.
    stub.answer("ps", {"\n"});
    EXPECT_TRUE(reap_orphans([](std::uint32_t) -> int { ADD_FAILURE() << "nothing to probe"; return 0; })->empty());
    EXPECT_EQ(stub.subcommands(), (std::vector<std::string>{"ps"}));
  }
  {
    testing::DockerStub stub;
    // The blanks around the stderr text are there to show that the message is trimmed.
    stub.answer("ps", {"", " Cannot connect to the Docker daemon \n", 1});
    EXPECT_EQ(reap_orphans().error().full_text(), "docker ps failed: Cannot connect to the Docker daemon");
  }
  {
    // Containers gone between the listing and the inspection are no error.
    testing::DockerStub stub;
    stub.answer("ps", {"aa\n"});
    stub.answer("container inspect", {"[]\n", "Error: No such container: aa\n", 1});
    EXPECT_TRUE(reap_orphans().value().empty());
  }
  testing::DockerStub stub;
  stub.answer("ps", {"aa\n"});
  // The exit status is 1 as in the block above, but here stderr does not report a missing
  // container, so the failure reaches the caller.
  stub.answer("container inspect", {"", "permission denied\n", 1});
  EXPECT_EQ(reap_orphans().error().full_text(), "docker inspect failed: permission denied");
}

TEST(ProbeOwnerWithKill, OnlyRealProcessIdsAreSignalled) {
  EXPECT_EQ(probe_owner_with_kill(static_cast<std::uint32_t>(::getpid())), 0);
  EXPECT_EQ(probe_owner_with_kill(0), ESRCH) << "0 would test our own process group";
  // 4294967295 read as a signed 32-bit number is -1, and kill(-1, 0) addresses every process the
  // caller may signal, not a single one.
  EXPECT_EQ(probe_owner_with_kill(4294967295u), ESRCH) << "would be kill(-1, 0)";
  // 4194311 fits the signed range, so unlike the two ids above it is really tested with kill, and
  // ESRCH comes from the system.
  EXPECT_EQ(probe_owner_with_kill(4194304u + 7u), ESRCH) << "above any pid_max";
}

}  // namespace orphan_reaping_test
}  // namespace tavrel::sandbox
