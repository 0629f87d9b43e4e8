/*
 * Table tests for the address rules: each row pairs an input with its expected result, and a
 * failing row is named by streaming its input. They pin the edges where a small change in parsing
 * order would alter which host is seen. Nothing here opens a connection.
 */
#include "cli/platform_url.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::cli {
namespace platform_url_test {

// Trimming comes before slash removal, so "  //  " ends up empty. Only trailing slashes go:
// "host/a//b///" keeps its inner pair. The bytes E2 80 83 are U+2003, a white space outside ASCII.
TEST(NormalizePlatformUrl, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"///", ""},
      {"  //  ", ""},
      {"\xE2\x80\x83platform.example.com//\n", "https://platform.example.com"},
      {"platform.example.com/api/v2/", "https://platform.example.com/api/v2"},
      {"host:8443", "https://host:8443"},
      {"host/a//b///", "https://host/a//b"},
      {"localhost:8080", "http://localhost:8080"},
      {"localhost", "http://localhost"},
      {"app.localhost:3000/x", "http://app.localhost:3000/x"},
      {"127.0.0.1", "http://127.0.0.1"},
      {"127.1.2.3:9000", "http://127.1.2.3:9000"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"HTTP://Example.COM/", "HTTP://Example.COM"},
      {"hTTpS://h:1/p/", "hTTpS://h:1/p"},
      {"http://remote.example", "http://remote.example"},
      {"ftp://h", "https://ftp://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_platform_url(c.in), c.out) << c.in;
}

TEST(IsLoopbackHost, Table) {
  struct Case {
    const char* address;
    bool loopback;
  };
  // The near misses matter most: a loopback name in front of another domain, a name that merely
  // ends in the same letters, the three-part "127.0.0", and user info that looks like a host. With
  // several "@" signs the last one counts.
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost:80/x", true},
      {"app.localhost", true},
      {"APP.LOCALHOST:1", true},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"127.0.0.1", true},
      {"127.255.255.254:8080", true},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"127.0.0", false},
      {"[::1]", true},
      {"[::1]:443/p", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]", false},
      {"::ffff:127.0.0.1", false},
      {"user@localhost", true},
      {"localhost@evil.example", false},
      {"a@b@127.0.0.1:1", true},
      {"evil.example?x=@localhost", false},
      {"", false},
      {":80", false},
      {"[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.address), c.loopback) << c.address;
}

TEST(RequireHttpsEndpoint, Table) {
  struct Case {
    const char* url;
    bool passes;
  };
  const Case cases[] = {
      {"https://", true},
      {"https://idp.example/token", true},
      {"HTTPS://idp.example", true},
      {"  https://idp.example  ", true},
      {"http://localhost:8080/token", true},
      {"http://127.0.0.1/token", true},
      {"http://[::1]:9/t", true},
      {"http://idp.example/token", false},
      {"http://localhost.example/t", false},
      {"", false},
      {"idp.example/token", false},
      {"ftp://localhost/x", false},
      // Read as localhost by the simple rule; libcurl connects elsewhere.
      {"http://localhost\\@evil.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(require_https_endpoint(c.url, "token endpoint").has_value(), c.passes) << c.url;
}

// The message quotes the URL after trimming, so the surrounding tab, spaces and newline must not
// show up in it.
TEST(RequireHttpsEndpoint, MessageShowsTrimmedUrl) {
  auto r = require_https_endpoint(" \thttp://idp.example/token \n", "device authorization endpoint");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "the platform advertised a non-https device authorization endpoint (http://idp.example/token); refusing "
            "to send credentials to it");
}

}  // namespace platform_url_test
}  // namespace tavrel::cli
