// Source texts: parsing with its failure order, text forms, JSON and slugs.
#include "sandbox/sandbox_source.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace sandbox_source_test {

// Forty hexadecimal digits, the length of a full commit SHA. The parser does not look at that
// length, since it accepts "main" just as well; here the value is simply a revision text.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";
// Spelled out again because the parser's own constant has internal linkage; a change of wording
// there has to be made here too.
constexpr const char* kShape = "hugging face sources must look like hf://org/repo[@revision][:suite[/task]]";
constexpr const char* kSelector = "hugging face selector must look like :suite or :suite/task";
constexpr const char* kRevision = "hugging face revision must look like @revision";
// Carries the label "repo"; the row that fails on the owner writes its message out in full.
constexpr const char* kRepoChars = "hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'";

// Fills the aggregate by position, so the parameters must keep the member order of HfSource.
// Left-out parts become nullopt, which is what the parser leaves for parts not in the text.
HfSource hf(std::string repo, std::optional<std::string> revision = {}, std::optional<std::string> suite = {},
            std::optional<std::string> task = {}) {
  return HfSource{std::move(repo), std::move(revision), std::move(suite), std::move(task)};
}

// Each row holds either the expected source or the exact message, and the loop picks its
// assertions by whether `source` is set. A row for a new failure therefore needs std::nullopt as
// its second member.
TEST(ParseSandboxSource, Table) {
  struct Row {
    std::string text;
    std::optional<SandboxSource> source;
    std::string error;  // the parser's message, when `source` is empty
    // Has a default so that rows which explain themselves can leave it out; it only appears in the
    // trace of a failing row.
    const char* why = "";
  };
  const std::vector<Row> rows = {
      {"  gym://CartPole-v1  ", GymSource{"CartPole-v1"}, ""},
      {"CartPole-v1", GymSource{"CartPole-v1"}, "", "a bare id is a gym id"},
      {"gym://a://b", GymSource{"a://b"}, "", "an id after gym:// may hold ://"},
      {"hf:/x", GymSource{"hf:/x"}, "", "no :// at all: a bare id"},
      {"", std::nullopt, "sandbox source must not be empty"},
      {" \t ", std::nullopt, "sandbox source must not be empty"},
      {"gym://", std::nullopt, "gym source must include an environment id"},
      {"gym://   ", std::nullopt, "gym source must include an environment id"},
      {"GYM://x", std::nullopt, "unsupported sandbox source 'GYM://x'", "prefixes are case-sensitive"},
      {"s3://bucket/x", std::nullopt, "unsupported sandbox source 's3://bucket/x'"},
      {"hf://", std::nullopt, "hugging face source must include org/repo"},
      {"hf://  ", std::nullopt, "hugging face source must include org/repo"},
      {"hf://org", std::nullopt, kShape},
      {"hf://org/a/b", std::nullopt, kShape},
      {"hf:///repo", std::nullopt, kShape},
      {"hf://org/", std::nullopt, kShape},
      {std::string("hf://org/repo@") + kSha + ":suite/task", hf("org/repo", kSha, "suite", "task"), ""},
      {"hf://org/repo", hf("org/repo"), ""},
      {"hf://org/repo@main:s", hf("org/repo", "main", "s"), ""},
      {"hf://org/repo:", std::nullopt, kRepoChars, "an empty selector is none: the colon stays in the name"},
      {"hf://org/repo:s/", std::nullopt, kSelector},
      {"hf://org/repo:/t", std::nullopt, kSelector},
      {"hf://org/repo:a/b/c", std::nullopt, kSelector},
      {"hf://org/repo:-s", std::nullopt, "suite must not start with '-'"},
      {"hf://org/repo:s/-t", std::nullopt, "task must not start with '-'"},
      {"hf://org/repo@", std::nullopt, kRevision},
      {"hf://@rev", std::nullopt, kRevision},
      {"hf://org/repo@a@b", std::nullopt, kRepoChars, "the last @ starts the revision; 'repo@a' is the name"},
      {"hf://org/repo@-x", std::nullopt, "revision must not start with '-'"},
      {"hf://org/repo:a@b", hf("org/repo", std::nullopt, "a@b"), "a suite may hold @"},
      {"hf://org/-repo", std::nullopt, "repo must not start with '-'", "the field rule runs first"},
      {"hf://-org/repo", std::nullopt, "owner must not start with '-'"},
      {"hf://org/.repo", std::nullopt, "hugging face repo must not start or end with '-' or '.'"},
      {"hf://org/repo.", std::nullopt, "hugging face repo must not start or end with '-' or '.'"},
      {"hf://org/re..po", std::nullopt, "hugging face repo must not contain '--' or '..'"},
      {"hf://org/re--po", std::nullopt, "hugging face repo must not contain '--' or '..'"},
      {"hf://org/re po", std::nullopt, "repo must not contain whitespace"},
      {"hf://o%rg/repo", std::nullopt, "hugging face owner may only contain ASCII letters, digits, '-', '_', and '.'"},
      // Failure order: selector, then revision, then repository.
      {"hf://bad/re po@-x:s/", std::nullopt, kSelector, "the selector is judged first"},
      {"hf://bad/re po@-x:s", std::nullopt, "revision must not start with '-'", "then the revision"},
      {"hf://bad/re po@x:s", std::nullopt, "repo must not contain whitespace", "then the repository"},
  };
  for (const Row& row : rows) {
    // All rows share the same assertions, so without this trace a failure would not tell which
    // text caused it.
    SCOPED_TRACE("source '" + row.text + "' " + row.why);
    const auto parsed = parse_sandbox_source(row.text);
    if (row.source) {
      // ASSERT rather than EXPECT, because the next line dereferences `parsed`, which is undefined
      // without a value. A failure here leaves the whole test, so later rows do not run.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
      EXPECT_EQ(*parsed, *row.source);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // Compares the kind along with the bare message; the prefix that text() puts in front is
      // checked once, after the loop.
      EXPECT_EQ(parsed.error(), (SandboxError{SandboxErrorKind::InvalidSource, row.error}));
    }
  }
  EXPECT_EQ(parse_sandbox_source("hf://org").error().text(), std::string("invalid sandbox source: ") + kShape);
}

TEST(SourceText, RequestedAndResolvedForms) {
  // The variant is named explicitly because a plain GymSource converts to both SandboxSource and
  // ResolvedSandboxSource, which would make the overloaded call ambiguous.
  EXPECT_EQ(source_text(SandboxSource(GymSource{"CartPole-v1"})), "gym://CartPole-v1");
  EXPECT_EQ(source_text(ResolvedSandboxSource(GymSource{"CartPole-v1"})), "gym://CartPole-v1");
  // Without a revision the suite follows the repository directly, with no '@' between them.
  EXPECT_EQ(source_text(SandboxSource(hf("org/repo", std::nullopt, "s"))), "hf://org/repo:s");
  EXPECT_EQ(source_text(SandboxSource(hf("org/repo", "main", "s", "t"))), "hf://org/repo@main:s/t");
  // The resolved form has no optional revision, so '@' and the commit appear in this case and in
  // the next one without a selector.
  EXPECT_EQ(source_text(ResolvedSandboxSource(ResolvedHfSource{"org/repo", kSha, "s", std::nullopt})),
            std::string("hf://org/repo@") + kSha + ":s");
  EXPECT_EQ(source_text(ResolvedSandboxSource(ResolvedHfSource{"org/repo", kSha, std::nullopt, std::nullopt})),
            std::string("hf://org/repo@") + kSha);
}

TEST(SourceToJson, MembersInTheirFixedOrderWithNullForAbsentParts) {
  base::JsonWriter gym;
  // The quote inside the id shows that values pass through the writer's escaping instead of being
  // pasted into the text.
  source_to_json(gym, GymSource{"Cart\"Pole"});
  EXPECT_EQ(gym.text(), R"({"kind":"gym","env_id":"Cart\"Pole"})");
  base::JsonWriter hf_out;
  // One part present and one absent: the missing task has to appear as null, since the hashed text
  // keeps the key.
  source_to_json(hf_out, ResolvedHfSource{"org/repo", kSha, "s", std::nullopt});
  EXPECT_EQ(hf_out.text(), std::string(R"({"kind":"hf","repo":"org/repo","resolved_revision":")") + kSha +
                               R"(","suite":"s","task":null})");
}

TEST(Slugify, Table) {
  // The literal with "code" is split in two because 'c' is a hexadecimal digit and would otherwise
  // be read as part of the escape before it. Its two leading bytes give nothing, and the two after
  // "n" give a single "-".
  const std::pair<std::string, std::string> rows[] = {
      {"CartPole-v1", "cartpole-v1"},
      {"__A__b__", "a-b"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},  // Ünïcode: non-ASCII letters are separators
      {"--!!..", "env"},
      {"", "env"},
      {"ALE/Pong-v5", "ale-pong-v5"},
  };
  // The input is printed on failure, as the rows share one assertion.
  for (const auto& [text, slug] : rows) EXPECT_EQ(slugify(text), slug) << text;
}

TEST(SourceSlug, GymIdOrRepoWithSelectorNeverTheRevision) {
  EXPECT_EQ(source_slug(GymSource{"CartPole-v1"}), "cartpole-v1");
  // No letter or digit survives here, so the fallback name has to come through source_slug as
  // well.
  EXPECT_EQ(source_slug(GymSource{"?!"}), "env");
  // Both '/' and '.' end as a single '-', and kSha is passed in but must not show in the slug.
  EXPECT_EQ(source_slug(ResolvedHfSource{"Org/My.Env", kSha, "hard", "t1"}), "org-my-env-hard-t1");
  EXPECT_EQ(source_slug(ResolvedHfSource{"Org/My.Env", kSha, std::nullopt, std::nullopt}), "org-my-env");
}

}  // namespace sandbox_source_test
}  // namespace tavrel::sandbox
