/*
 * Checks bind_arguments from both sides: a table of calls that must fail with an exact message,
 * and separate tests of where the values of good calls land. Both draw on the same constant
 * signatures, which cover optional, required and keyword-only parameters. Changing one of those
 * signatures can therefore alter the expected text or slot numbers of several cases.
 */
#include "python/core/signature.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tavrel::python {
namespace signature_test {

using Names = std::vector<std::string_view>;

constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<std::string_view, 1> kSeed{"seed"};
constexpr std::array<std::string_view, 3> kDiscrete{"n", "start", "dtype"};
constexpr std::array<std::string_view, 3> kAbc{"a", "b", "c"};
constexpr std::array<std::string_view, 1> kAddress{"address"};
// The flag marks the parameter as required, so a call without container_id must fail.
constexpr std::array<KeywordParam, 1> kContainer{{{"container_id", true}}};
constexpr std::array<KeywordParam, 2> kTimeouts{{{"connect_timeout_seconds", false},
                                                 {"request_timeout_seconds", false}}};
// Mixes required and optional names, so a test can show that only the required ones are reported
// missing.
constexpr std::array<KeywordParam, 3> kRequiredXyz{{{"x", true}, {"y", true}, {"z", false}}};

// The number in each signature counts the required positional parameters from the front: 0 here,
// while discrete_space_spec needs n but not start or dtype.
constexpr Signature kF{"f", kNone, 0, {}};
constexpr Signature kSpaceSeed{"Space.seed", kSeed, 0, {}};
constexpr Signature kDiscreteSpec{"discrete_space_spec", kDiscrete, 1, {}};
constexpr Signature kAllRequired{"g", kAbc, 3, {}};
// Shares its names with kAllRequired but leaves c optional, which selects the "from 2 to 3"
// wording when too many arguments are given.
constexpr Signature kTwoRequired{"h", kAbc, 2, {}};
constexpr Signature kStopEnv{"sandbox_stop_env", {}, 0, kContainer};
constexpr Signature kEnvClientNew{"PyEnvClient.__new__", kAddress, 1, kTimeouts};
constexpr Signature kKeywordOnly{"k", {}, 0, kRequiredXyz};

// One failing call: the signature, the number of positional arguments, the keyword names in call
// order, and the full message expected. No argument values are needed, because the binder never
// sees them.
struct BindCase {
  const char* why;
  const Signature* signature;
  std::size_t positional;
  Names keywords;
  std::string message;
};

class BindErrors : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindErrors, GiveTheInterpretersTypeErrorText) {
  const BindCase& c = GetParam();
  auto bound = bind_arguments(*c.signature, c.positional, c.keywords);
  // Must stop the test here, since error() may be read only when the result holds no value.
  ASSERT_FALSE(bound.has_value()) << c.why;
  EXPECT_EQ(bound.error(), c.message) << c.why;
}

// Some rows break two rules at once to pin which is reported. Space.seed with 2 positional
// arguments and the keyword foo gets the count error, and g called with only d gets the unexpected
// keyword error rather than three missing names. A new check in the binder has to keep that order.
INSTANTIATE_TEST_SUITE_P(
    Table, BindErrors,
    ::testing::Values(
        BindCase{"no parameters, one given", &kF, 1, {}, "f() takes 0 positional arguments but 1 was given"},
        BindCase{"optional positional: the from-to form", &kSpaceSeed, 2, {},
                 "Space.seed() takes from 0 to 1 positional arguments but 2 were given"},
        BindCase{"all required: the plain form, plural", &kAllRequired, 4, {},
                 "g() takes 3 positional arguments but 4 were given"},
        BindCase{"one missing", &kDiscreteSpec, 0, {},
                 "discrete_space_spec() missing 1 required positional argument: 'n'"},
        BindCase{"two missing", &kAllRequired, 1, {}, "g() missing 2 required positional arguments: 'b' and 'c'"},
        BindCase{"three missing", &kAllRequired, 0, {},
                 "g() missing 3 required positional arguments: 'a', 'b', and 'c'"},
        BindCase{"a missing required keyword-only parameter", &kStopEnv, 0, {},
                 "sandbox_stop_env() missing 1 required keyword argument: 'container_id'"},
        BindCase{"two missing keyword-only parameters", &kKeywordOnly, 0, {"z"},
                 "k() missing 2 required keyword arguments: 'x' and 'y'"},
        BindCase{"constructor entry name", &kEnvClientNew, 0, {"request_timeout_seconds"},
                 "PyEnvClient.__new__() missing 1 required positional argument: 'address'"},
        BindCase{"unknown keyword", &kDiscreteSpec, 1, {"foo"},
                 "discrete_space_spec() got an unexpected keyword argument 'foo'"},
        BindCase{"by position and by keyword", &kDiscreteSpec, 1, {"n"},
                 "discrete_space_spec() got multiple values for argument 'n'"},
        BindCase{"the same keyword twice", &kStopEnv, 0, {"container_id", "container_id"},
                 "sandbox_stop_env() got multiple values for argument 'container_id'"},
        BindCase{"too many positional wins over a bad keyword", &kSpaceSeed, 2, {"foo"},
                 "Space.seed() takes from 0 to 1 positional arguments but 2 were given"},
        BindCase{"a bad keyword wins over a missing parameter", &kAllRequired, 0, {"d"},
                 "g() got an unexpected keyword argument 'd'"},
        BindCase{"a missing positional is reported before a missing keyword", &kTwoRequired, 1, {},
                 "h() missing 1 required positional argument: 'b'"}));

// Gives the keywords in a different order from the parameters, so that slots filled in call order
// would fail the test.
TEST(BindArguments, PlacesEachValueOnItsParameter) {
  // h(a, b, c=...), called h(1, c=3, b=2): values 0 | c, b.
  const Names keywords{"c", "b"};
  auto bound = bind_arguments(kTwoRequired, 1, keywords);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->slots[0], 0);
  // b is parameter 1 but the second keyword, so its value index is 1 + 1 = 2; c, the first
  // keyword, gets 1 + 0 = 1.
  EXPECT_EQ(bound->slots[1], 2);
  EXPECT_EQ(bound->slots[2], 1);

  // Keyword-only parameters are numbered after address: connect_timeout_seconds is 1 and
  // request_timeout_seconds is 2. The temporary name list may die after this statement, as a
  // Binding holds only indices.
  auto client = bind_arguments(kEnvClientNew, 1, Names{"request_timeout_seconds"});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->slots[0], 0);
  EXPECT_FALSE(client->has(1));
  // The slot number is the parameter's, the stored number the value's: parameter 2 is filled by
  // value 1, the first after the positional argument.
  EXPECT_EQ(client->slots[2], 1);
}

// An omitted optional parameter is no error; has() is how a caller tells that it must apply the
// default.
TEST(BindArguments, OptionalParametersMayBeLeftOut) {
  auto bound = bind_arguments(kDiscreteSpec, 1, {});
  ASSERT_TRUE(bound.has_value());
  EXPECT_TRUE(bound->has(0));
  EXPECT_FALSE(bound->has(1));
  EXPECT_FALSE(bound->has(2));
}

}  // namespace signature_test
}  // namespace tavrel::python
