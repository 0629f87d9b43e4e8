/*
 * Decodes literal JSON bodies through `decode_document` and checks the fields of the result or the
 * exact text of the failure. Each test takes one top-level record, first with bodies that must
 * decode and then, in most tests, with a table of bodies that must not. Bad bodies go through
 * `outcome`, which reduces a decode to one string, so a table row pins the message and its
 * position together. The columns count from 1 along the body, so editing a body's text usually
 * means recounting the column beside it.
 */
#include "cli/platform_records.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/sign_in_records.h"

namespace tavrel::cli {
namespace platform_records_test {

// The display of a failed decode, or "ok".
template <class T>
std::string outcome(std::string_view body) {
  // The body is only viewed, so it has to live until the display string has been built; the string
  // returned here is independent of it.
  auto r = decode_document<T>(body);
  return r ? std::string("ok") : r.error().display();
}

// Both members are borrowed pointers. Literals satisfy that by themselves, but a body put together
// at run time needs a named string that outlives the table.
struct FailureCase {
  const char* body;
  const char* display;
};

// Covers the nesting of three records: a failure two levels down still reports its position in the
// whole body, not in the inner object.
TEST(PlatformInfoDecode, DefaultsAndFailures) {
  auto info = decode_document<PlatformInfo>(R"({"auth":{"cli":{"clientId":"c1"}}})");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->auth.cli.client_id, "c1");
  // The expected defaults come from the functions instead of copied text, so a changed endpoint
  // needs no edit here.
  EXPECT_EQ(info->auth.device_authorization_endpoint, default_device_authorization_endpoint());
  EXPECT_EQ(info->auth.token_endpoint, default_token_endpoint());

  // `cli` sits between the two endpoints to show that key order does not matter, and the newline
  // after the document shows that `finish()` accepts trailing whitespace.
  auto given = decode_document<PlatformInfo>(
      R"({"auth":{"tokenEndpoint":"https://t/x","cli":{"clientId":"c"},"deviceAuthorizationEndpoint":"https://d"}})"
      "\n");
  ASSERT_TRUE(given) << given.error().display();
  EXPECT_EQ(given->auth.device_authorization_endpoint, "https://d");
  EXPECT_EQ(given->auth.token_endpoint, "https://t/x");

  // A wrong value is reported at its last character: in the first body `null` occupies columns 49
  // to 52, giving 52. A missing key is reported at the closing brace of the object that lacks it,
  // so `{"auth":{}}` gives 10, not 11. Leftover text is reported at its first character that is
  // not whitespace, here the second `{` at column 35.
  const FailureCase cases[] = {
      {R"({"auth":{"cli":{"clientId":"c"},"tokenEndpoint":null}})",
       "invalid type: null, expected a string at line 1 column 52"},
      {R"({"auth":null})", "invalid type: null, expected struct AuthConfig at line 1 column 12"},
      {"{}", "missing field `auth` at line 1 column 2"},
      {R"({"auth":{"cli":{"clientId":42}}})", "invalid type: integer `42`, expected a string at line 1 column 29"},
      {R"({"auth":{}})", "missing field `cli` at line 1 column 10"},
      {R"({"auth":{"cli":[]}})", "invalid length 0, expected struct AppAuth with 1 element at line 1 column 17"},
      {R"({"auth":{"cli":{"clientId":"c"}}} {})", "trailing characters at line 1 column 35"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid length 0, expected struct PlatformInfo with 1 element at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct PlatformInfo at line 1 column 3"},
  };
  // The body is streamed on failure because the display alone does not tell which row broke;
  // EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(outcome<PlatformInfo>(c.body), c.display) << c.body;
}

// A record may also arrive as an array, whose elements are matched to the fields by position.
// These cases fix which fields may be left out in either form.
TEST(DeviceAuthorizationDecode, ObjectAndArrayForms) {
  auto full = decode_document<DeviceAuthorization>(
      R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"vc",)"
      R"("expires_in":600,"interval":5})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->verification_uri_complete, "vc");
  EXPECT_EQ(full->expires_in, 600u);
  EXPECT_EQ(full->interval, 5u);

  // 18446744073709551615 is the largest value of a 64-bit unsigned field and must survive exactly.
  // A null optional ends up the same as an absent one.
  auto nulls = decode_document<DeviceAuthorization>(
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":18446744073709551615,)"
      R"("interval":null,"verification_uri_complete":null})");
  ASSERT_TRUE(nulls) << nulls.error().display();
  EXPECT_EQ(nulls->expires_in, 18446744073709551615u);
  EXPECT_FALSE(nulls->interval);
  EXPECT_FALSE(nulls->verification_uri_complete);

  // Five elements fill the first five fields. The sixth, `interval`, is optional, so the array may
  // stop before it, while `verification_uri_complete` needs a null to hold its place.
  auto array = decode_document<DeviceAuthorization>(R"(["d","u","v",null,600])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->device_code, "d");
  EXPECT_FALSE(array->verification_uri_complete);
  EXPECT_EQ(array->expires_in, 600u);
  EXPECT_FALSE(array->interval);

  // The prefix is 58 characters long. With `"expires_in":` taking 13 more, a value starts at
  // column 72, so `-1` ends at the expected column 73.
  const std::string base = R"({"device_code":"d","user_code":"u","verification_uri":"v",)";
  const std::string interval_frac = base + R"("expires_in":1,"interval":2.5})";
  const std::string expires_negative = base + R"("expires_in":-1})";
  const std::string expires_huge = base + R"("expires_in":18446744073709551616})";
  const std::string expires_text = base + R"("expires_in":"600"})";
  // One above the 64-bit maximum is read as a floating point number, hence the rounded value in
  // the message. For the three-element array the length named is 4: the absent optional fourth
  // field is passed over, and `expires_in` at index 4 is the first that cannot be. A seventh
  // element is refused at the comma before it, column 24. A repeated key is refused at its colon,
  // before the second value is read.
  const FailureCase cases[] = {
      {"{}", "missing field `device_code` at line 1 column 2"},
      {interval_frac.c_str(), "invalid type: floating point `2.5`, expected u64 at line 1 column 87"},
      {expires_negative.c_str(), "invalid value: integer `-1`, expected u64 at line 1 column 73"},
      {expires_huge.c_str(), "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 91"},
      {expires_text.c_str(), "invalid type: string \"600\", expected u64 at line 1 column 76"},
      {R"(["d","u","v"])", "invalid length 4, expected struct DeviceAuthorization with 6 elements at line 1 column 13"},
      {R"(["d","u","v",null,600,1,"x"])", "trailing characters at line 1 column 24"},
      {R"({"device_code":"d","device_code":"e"})", "duplicate field `device_code` at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<DeviceAuthorization>(c.body), c.display) << c.body;
}

// Separates two kinds of field: a plain string may be absent and is then empty but must not be
// null, while an optional one accepts both.
TEST(TokenResponseDecode, UserFieldsAbsentNullAndMissing) {
  auto absent = decode_document<TokenResponse>(R"({"access_token":"a","user":{"id":"u","email":"e"}})");
  ASSERT_TRUE(absent) << absent.error().display();
  EXPECT_EQ(absent->refresh_token, "");
  ASSERT_TRUE(absent->user);
  EXPECT_EQ(absent->user->first_name, "");
  EXPECT_EQ(absent->user->email, "e");

  // `organization_id` follows the null on purpose: reading must go on correctly after an optional
  // record turns out to be null.
  auto null_user = decode_document<TokenResponse>(R"({"access_token":"a","user":null,"organization_id":"o"})");
  ASSERT_TRUE(null_user) << null_user.error().display();
  EXPECT_FALSE(null_user->user);
  EXPECT_EQ(null_user->organization_id, "o");

  // The missing `id` is reported at column 40, the brace closing `user`, because the inner record
  // checks its own required keys before the outer one continues.
  const FailureCase cases[] = {
      {R"({"access_token":"a","user":{"id":"u","first_name":null}})",
       "invalid type: null, expected a string at line 1 column 54"},
      {R"({"access_token":"a","user":{"email":"e"}})", "missing field `id` at line 1 column 40"},
      {R"({"access_token":"a","refresh_token":null})", "invalid type: null, expected a string at line 1 column 40"},
      {R"({"refresh_token":"r"})", "missing field `access_token` at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<TokenResponse>(c.body), c.display) << c.body;
}

// With no required key, `{}` and `[]` both decode, whereas `[]` as a `PlatformInfo` fails with
// length 0.
TEST(TokenDenialDecode, EveryKeyOptional) {
  auto empty = decode_document<TokenDenial>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->error, "");
  EXPECT_EQ(empty->error_description, "");
  auto array = decode_document<TokenDenial>("[]");
  ASSERT_TRUE(array);
  // The unknown `extra` holds nested arrays and objects, so skipping it must consume the whole
  // value and not just one token.
  auto given = decode_document<TokenDenial>(R"({"error":"slow_down","error_description":"wait","extra":[1,{"a":[]}]})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->error, "slow_down");
  EXPECT_EQ(given->error_description, "wait");
  EXPECT_EQ(outcome<TokenDenial>("null"), "invalid type: null, expected struct TokenDenial at line 1 column 4");
}

// An empty organization object gives a present record with empty fields, while null gives no
// record at all; callers can tell the two apart.
TEST(MeResponseDecode, OrganisationEmptyNullAndAbsent) {
  auto empty_org = decode_document<MeResponse>(R"({"subject":{"id":"s"},"organization":{}})");
  ASSERT_TRUE(empty_org) << empty_org.error().display();
  EXPECT_EQ(empty_org->subject.id, "s");
  ASSERT_TRUE(empty_org->organization);
  EXPECT_FALSE(empty_org->organization->id);
  EXPECT_EQ(empty_org->organization->name, "");
  EXPECT_EQ(empty_org->organization->provider_id, "");

  auto null_org = decode_document<MeResponse>(R"({"subject":{"id":"s"},"organization":null})");
  ASSERT_TRUE(null_org);
  EXPECT_FALSE(null_org->organization);

  // `Id` differs from `id` only in case and holds a number. Keys match exactly, so it is skipped
  // as unknown and causes neither a type error nor a duplicate.
  auto full = decode_document<MeResponse>(
      R"({"organization":{"id":"o","name":"Org","providerId":"p"},"subject":{"id":"s","Id":5}})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->organization->id, "o");
  EXPECT_EQ(full->organization->provider_id, "p");

  EXPECT_EQ(outcome<MeResponse>(R"({"organization":null})"), "missing field `subject` at line 1 column 21");
}

// `active` has no default even though the struct initialises it to false: leaving it out of a
// membership fails the whole list.
TEST(OrganizationsDecode, MembershipRules) {
  auto list = decode_document<MeOrganizationsResponse>(
      R"({"organizations":[{"providerId":"p1","active":true,"name":"A","registryNamespace":"ns"},)"
      R"({"providerId":"p2","active":false}]})");
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->organizations.size(), 2u);
  EXPECT_TRUE(list->organizations[0].active);
  EXPECT_EQ(list->organizations[0].registry_namespace, "ns");
  EXPECT_EQ(list->organizations[1].name, "");
  EXPECT_EQ(list->organizations[1].registry_namespace, "");

  // An empty list is a valid answer, but a body without the key is not, as the first failure row
  // shows.
  auto empty = decode_document<MeOrganizationsResponse>(R"({"organizations":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->organizations.empty());

  // `active` must be a real boolean, so 1 is not taken as true. The missing key is placed at
  // column 36, the brace of the list element.
  const FailureCase cases[] = {
      {"{}", "missing field `organizations` at line 1 column 2"},
      {R"({"organizations":[{"providerId":"p"}]})", "missing field `active` at line 1 column 36"},
      {R"({"organizations":[{"providerId":"p","active":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 46"},
      {R"({"organizations":[{"providerId":"p","active":true,"active":true}]})",
       "duplicate field `active` at line 1 column 59"},
      {R"({"organizations":null})", "invalid type: null, expected a sequence at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<MeOrganizationsResponse>(c.body), c.display) << c.body;
}

TEST(RegistryInfoDecode, KeysListsAndDepth) {
  auto info = decode_document<RegistryInfo>(R"({"host":"r.example","Host":"other","namespaces":["a","b"]})");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->host, "r.example");
  EXPECT_EQ(info->namespaces, (std::vector<std::string>{"a", "b"}));

  // Repeating an unknown key is allowed; only known keys are checked for duplicates. An absent
  // `namespaces` gives an empty list, unlike `organizations` above.
  auto no_namespaces = decode_document<RegistryInfo>(R"({"host":"h","x":1,"x":2})");
  ASSERT_TRUE(no_namespaces);
  EXPECT_TRUE(no_namespaces->namespaces.empty());

  // An unknown member nested past the reader's depth budget fails with the
  // reader's message instead of exhausting the stack.
  const std::string deep = R"({"host":"h","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Only the start of the message is compared, so the test does not depend on the exact depth at
  // which the reader gives up.
  EXPECT_EQ(outcome<RegistryInfo>(deep).rfind("recursion limit exceeded at line 1 column", 0), 0u)
      << outcome<RegistryInfo>(deep);

  // The last row shows that a skipped value must still be well-formed JSON: the `}` after the
  // comma at column 20 fails although `x` is unknown.
  const FailureCase cases[] = {
      {R"({"host":"a","host":"b"})", "duplicate field `host` at line 1 column 19"},
      {R"({"Host":"a"})", "missing field `host` at line 1 column 12"},
      {R"({"host":"h","namespaces":null})", "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"host":"h","namespaces":[1]})", "invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"host":"h","x":[1,}]})", "expected value at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<RegistryInfo>(c.body), c.display) << c.body;
}

}  // namespace platform_records_test
}  // namespace tavrel::cli
