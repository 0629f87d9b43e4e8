// The run arguments and the bootstrap payload of a sandbox container.
#include "sandbox/container_run.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace container_run_test {

// Compares the whole list once with a namespace; the form without one is checked by its size and a
// few positions.
TEST(DockerRunArgs, LabelsInOrderAndTheImageLast) {
  const auto with_ns = docker_run_args("n", "sha256:img", "{\"spec\":{}}", 4242, std::string("pid:[4026531836]"));
  EXPECT_EQ(with_ns, (std::vector<std::string>{
                         "run", "-d", "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
                         "--label", "tavrel.sandbox=1", "--label", "tavrel.sandbox.owner-pid=4242",
                         "--label", "tavrel.sandbox.owner-pid-ns=pid:[4026531836]",
                         "--env", "TAVREL_BOOTSTRAP_JSON={\"spec\":{}}", "--name", "n",
                         "-p", "127.0.0.1:0:50051", "sha256:img"}));
  EXPECT_EQ(with_ns.size(), 19u);
  const auto without = docker_run_args("n", "sha256:img", "{}", 7, std::nullopt);
  EXPECT_EQ(without.size(), 17u);
  // Index 9 is the owner-pid value in both forms. With index 10 already "--env", the namespace
  // pair is shown to be gone, not left empty.
  EXPECT_EQ(without[9], "tavrel.sandbox.owner-pid=7");
  EXPECT_EQ(without[10], "--env");
  EXPECT_EQ(without.back(), "sha256:img");
  // This process has a namespace link here, so the short form gives 19.
  EXPECT_EQ(docker_run_args("n", "i", "{}", 1).size(), owner_pid_namespace() ? 19u : 17u);
  // Reads the real link, so the test needs a Linux /proc and fails where there is none.
  ASSERT_TRUE(owner_pid_namespace().has_value());
  EXPECT_TRUE(owner_pid_namespace()->starts_with("pid:[")) << *owner_pid_namespace();
}

// Wraps `source` in a spec whose other fields are fixed, so expected payloads differ only by the
// source and by what a test changes afterwards.
ResolvedSandboxSpec spec_for(ResolvedSandboxSource source) {
  ResolvedSandboxSpec spec;
  spec.resolved_source = std::move(source);
  spec.imports = {"my_envs", "extra.mod"};
  // Members given out of order, at two levels: the payload has them in
  // byte order of their names at every level.
  using base::JsonValue;
  // The quote inside the string value makes the expected payload show escaping as well as order.
  spec.kwargs = JsonValue::object({
      {"b", JsonValue::string("t\"q")},
      {"a", JsonValue::object({{"y", JsonValue::array({JsonValue::boolean(true), JsonValue()})},
                               {"x", JsonValue::integer(1)}})},
  });
  spec.num_envs = 4;
  spec.vectorization_mode = VectorizationMode::Async;
  spec.base_image = "python:3.12";  // none of these enter the payload
  spec.packages = {"numpy"};
  spec.build_memory = "8g";
  return spec;
}

// The expected texts are exact, so key order, escaping and the absence of spaces are all checked.
TEST(BootstrapPayload, GymAndHfBytes) {
  EXPECT_EQ(bootstrap_payload(spec_for(GymSource{"CartPole-v1"})).value(),
            R"({"spec":{"kind":"gym","env_id":"CartPole-v1","imports":["my_envs","extra.mod"],)"
            R"("kwargs":{"a":{"x":1,"y":[true,null]},"b":"t\"q"},"num_envs":4,"vectorization_mode":"async"}})");
  const std::string sha(40, 'a');
  // The repository and the sha are set in the source but do not appear in the expected text; only
  // suite and task do.
  EXPECT_EQ(bootstrap_payload(spec_for(ResolvedHfSource{"org/repo", sha, "hard", std::nullopt})).value(),
            R"({"spec":{"kind":"hf","source_subdir":"source","suite":"hard","task":null,)"
            R"("imports":["my_envs","extra.mod"],"kwargs":{"a":{"x":1,"y":[true,null]},"b":"t\"q"},)"
            R"("num_envs":4,"vectorization_mode":"async"}})");
  // Empty imports and kwargs still appear, as [] and {}, and the two absent names as null.
  auto plain = spec_for(ResolvedHfSource{"org/repo", sha, std::nullopt, std::nullopt});
  plain.imports.clear();
  plain.kwargs = base::JsonValue::object({});
  plain.vectorization_mode = VectorizationMode::Sync;
  EXPECT_EQ(bootstrap_payload(plain).value(),
            R"({"spec":{"kind":"hf","source_subdir":"source","suite":null,"task":null,"imports":[],"kwargs":{},)"
            R"("num_envs":4,"vectorization_mode":"sync"}})");
  // The byte 0xFF never occurs in UTF-8, so the env id is refused before any JSON is written.
  // message() gives the outer text without the cause.
  auto bad = spec_for(GymSource{"x\xFF"});
  EXPECT_EQ(bootstrap_payload(bad).error().message(), "failed to serialize sandbox bootstrap payload");
}

}  // namespace container_run_test
}  // namespace tavrel::sandbox
