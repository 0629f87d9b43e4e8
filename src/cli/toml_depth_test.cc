// The depth bound of config.toml: what it measures, what it skips, and every
// account command's answer to a file beyond it.
#include "cli/toml_depth.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/config.h"
#include "cli/testing/account_home.h"
#include "cli/testing/driver_process.h"

namespace tavrel::cli {
namespace toml_depth_test {

// The separator goes between pieces and not after the last one, so repeat("a", 9, ".") is a key of
// nine parts with eight dots. Zero pieces give an empty string.
std::string repeat(std::string_view piece, std::size_t n, std::string_view separator = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

TEST(TomlDepthRefusal, MeasuresKeysHeadersAndNestedValues) {
  struct Case {
    std::string why;
    std::string text;
    bool refused;
  };
  const std::string within = repeat("a", 8, ".");
  const std::string beyond = repeat("a", 9, ".");
  // Each level of the path to the deepest value counts, whatever syntax opened it. Eight header
  // parts plus the key x make 9 and are refused at a bound of 8, while x with seven nested arrays
  // makes 8 and passes. An inline table costs more than an array, because the keys inside it count
  // too: three tables under x reach 7, seven reach 15.
  const Case cases[] = {
      {"a dotted key at the bound", within + " = 1\n", false},
      {"one part more", beyond + " = 1\n", true},
      {"a header at the bound", "[" + within + "]\nx = 1\n", true},
      {"a header one short of it", "[" + repeat("a", 7, ".") + "]\nx = 1\n", false},
      {"an array of tables", "[[" + beyond + "]]\n", true},
      {"header and key add up", "[a.a.a.a]\na.a.a.a = 1\n", false},
      {"header and key add up past it", "[a.a.a.a]\na.a.a.a.a = 1\n", true},
      {"a later header starts again", "[a.a.a.a]\n[b]\na.a.a.a.a.a.a = 1\n", false},
      {"nested arrays", "x = " + repeat("[", 8) + repeat("]", 8) + "\n", true},
      {"nested arrays within", "x = " + repeat("[", 7) + repeat("]", 7) + "\n", false},
      {"sibling arrays do not add up", "x = [[[1], [2]], [[3], [4]], [5, [6, [7]]]]\n", false},
      {"nested inline tables", "x = " + repeat("{ y = ", 7) + "1" + repeat(" }", 7) + "\n", true},
      {"inline tables within", "x = " + repeat("{ y = ", 3) + "1" + repeat(" }", 3) + "\n", false},
      {"dotted keys inside an inline table", "x = { " + within + " = 1 }\n", true},
      {"arrays of inline tables over lines", "x = [\n  { a.b = 1 },\n  # a.a.a.a.a.a.a.a.a\n  { c = [1, 2] },\n]\n",
       false},
      {"dots and brackets in strings and comments",
       "\"" + beyond + "\" = '" + beyond + "' # " + beyond + "\n'[[[[[[[[[' = \"\\\"" + beyond +
           "\"\nx = \"\"\"\n" + beyond + " = 1\n[" + beyond + "]\"\"\"\ny = '''\n{{{{{{{{{{'''''\n",
       false},
      {"a quoted part counts once", "\"a.a.a.a.a.a.a.a.a\".b = 1\n", false},
      {"after a multi-line string the scan goes on", "x = '''a'''\n" + beyond + " = 1\n", true},
      {"floats and dates are values", "x = [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 1979-05-27T07:32:00.5Z]\n",
       false},
  };
  for (const Case& c : cases) {
    // The bound is passed here, so these cases hold whatever the default is.
    const auto refusal = toml_depth_refusal(c.text, 8);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.why << "\n" << c.text;
  }
  EXPECT_EQ(toml_depth_refusal("x = 1\n\n" + beyond + " = 1\n", 8),
            "the document is nested or dotted deeper than 8 levels (line 3)");
}

TEST(TomlDepthRefusal, TheConfigThisSystemWritesPasses) {
  Config config;
  config.default_profile = "a.b";
  // The profile name holds a dot on purpose. It has to be written as one quoted key part, or
  // reading the text back would give a different table and the round trip below would fail.
  config.profiles["a.b"] = Profile{"https://p.example", "r.example", Identity{"u", "e@x", "A", "B", "o", "O.rg"}};
  // No bound is passed, so the writer's output is held to the default one.
  EXPECT_EQ(toml_depth_refusal(render_config_toml(config)), std::nullopt);
  EXPECT_EQ(parse_config_toml(render_config_toml(config)), config);
}

// Once a file with one dotted key of 40,000 parts crashed every account
// command in the reader's recursion.
TEST(TomlDepthRefusal, EveryAccountCommandRefusesADeepFileNamingIt) {
  testing::AccountHome home;
  const std::string deep = repeat("a", 40000, ".") + " = 1\n";
  // The three texts reach the depth by a key, by a header and by inline tables. The last one never
  // closes its braces, so the expected message also shows that depth is reported ahead of the
  // syntax error.
  for (const std::string& text : {deep, "[" + repeat("a", 40000, ".") + "]\n", "x = " + repeat("{ y = ", 40000) + "1"}) {
    testing::AccountHome::write_file(home.config_file(), text);
    const std::vector<std::vector<std::string>> commands = {
        {"whoami"}, {"logout"}, {"org", "list"}, {"registry", "credential-helper", "get"}};
    for (const auto& args : commands) {
      testing::DriverOptions options;
      options.input = "registry.example\n";
      options.env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"TAVREL_PROFILE", std::nullopt}};
      const testing::DriverRun run = testing::run_driver(args, options);
      EXPECT_EQ(run.status, 1) << args.front() << ": " << run.err;
      // Only the start of standard error is compared: the refusal and the file's path must come
      // before anything else, and what follows is left open.
      EXPECT_TRUE(run.err.starts_with("Error: parsing config " + home.config_file().string() +
                                      ": the document is nested or dotted deeper than 64 levels (line 1)"))
          << args.front() << ": " << run.err;
    }
  }
}

}  // namespace toml_depth_test
}  // namespace tavrel::cli
