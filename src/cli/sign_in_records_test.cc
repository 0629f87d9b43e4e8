/*
 * Checks the denial text, the session, the default endpoints and the decoding of the error body
 * through the public functions, with no network. The denial texts and the refused bodies are
 * tables of cases, and a failure prints the text it concerns. The bodies go through
 * decode_document, so what follows the JSON value is tested along with the record readers.
 */
#include "cli/sign_in_records.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/platform_records.h"

namespace tavrel::cli {
namespace sign_in_records_test {

TEST(TokenDenialMessage, JoinsTrimsAndCuts) {
  struct Case {
    std::string error;
    std::string description;
    std::string expected;
  };
  // Both long texts hold 400 scalars, above the limit of 300. The second takes 800 bytes, so a cut
  // at 300 scalars must leave 600 bytes.
  const std::string ascii400(400, 'x');
  std::string multibyte400;
  for (int i = 0; i < 400; ++i) multibyte400 += "\xC3\xA9";  // é
  const Case cases[] = {
      {"e", "d", "e: d"},
      {"e", " \t\xE2\x80\x83 ", "e"},  // blanks, an em space among them
      {"e", "", "e"},
      {"", "", ""},
      {"e", " d ", "e:  d "},  // the description is used untrimmed
      {ascii400, "", std::string(300, 'x')},
      {multibyte400, "", multibyte400.substr(0, 600)},
      {"ab", multibyte400, "ab: " + multibyte400.substr(0, 2 * 296)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_denial_message(TokenDenial{c.error, c.description}), c.expected) << c.error.substr(0, 10);
  }
}

TEST(SessionFromTokenResponse, IdentityNeedsUserAndOrganisation) {
  const AuthUser user{"u1", "a@b", "Ada", "L"};
  auto both = session_from_token_response(TokenResponse{"at", "rt", "org1", user});
  EXPECT_EQ(both.credentials, (Credentials{"at", "rt"}));
  ASSERT_TRUE(both.identity);
  EXPECT_EQ(*both.identity, (Identity{"u1", "a@b", "Ada", "L", "org1", ""}));

  auto user_only = session_from_token_response(TokenResponse{"at", "", std::nullopt, user});
  EXPECT_FALSE(user_only.identity);
  EXPECT_EQ(user_only.credentials.refresh_token, "");
  auto org_only = session_from_token_response(TokenResponse{"at", "rt", "org1", std::nullopt});
  EXPECT_FALSE(org_only.identity);
}

TEST(DefaultEndpoints, HttpsUnderTheIdentityProvider) {
  EXPECT_TRUE(default_device_authorization_endpoint().ends_with("/user_management/authorize/device"));
  EXPECT_TRUE(default_token_endpoint().ends_with("/user_management/authenticate"));
  EXPECT_TRUE(default_token_endpoint().starts_with("https://"));
  EXPECT_EQ(default_device_authorization_endpoint().substr(0, 20), default_token_endpoint().substr(0, 20));
}

TEST(ErrorBodyDecode, MessageAndShapes) {
  // The extra fields code and status must be skipped, not refused.
  auto body = decode_document<Body>(R"({"error":{"message":"quota exceeded","code":7},"status":500})");
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(body->error.message, "quota exceeded");

  // In turn: error is no object, error is absent, message is absent, message comes twice, text
  // follows the document, and no JSON at all.
  const char* not_bodies[] = {
      R"({"error":"invalid_grant"})",
      R"({"message":"quota exceeded"})",
      R"({"error":{}})",
      R"({"error":{"message":"a","message":"b"}})",
      R"({"error":{"message":"a"}} x)",
      "not json",
  };
  for (const char* text : not_bodies) EXPECT_FALSE(decode_document<Body>(text)) << text;
}

}  // namespace sign_in_records_test
}  // namespace tavrel::cli
