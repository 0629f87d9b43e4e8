// endpoint_from_address: the endpoint kept per address form, and refusals as
// the service-level Address case.
#include "wire/endpoint_from_address.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "wire/endpoint_error.h"

namespace tavrel::wire {
namespace endpoint_from_address_test {

TEST(EndpointFromAddress, KeepsTheSessionFormAndRefusesAsAddress) {
  struct Case {
    std::string address;
    std::optional<std::string> url;  // nullopt: refused
    std::string message;             // display text of the refusal
  };
  const Case cases[] = {
      {"127.0.0.1:5", "tcp://127.0.0.1:5", ""},
      {"  tcp://h:7 ", "tcp://h:7", ""},
      {"http://h:7", "http://h:7", ""},  // the http form is left as written
      {"", std::nullopt, "invalid address: empty address"},
      {"unix:///tmp/m.sock", std::nullopt, "invalid address: " + std::string(kUnixSocketsUnsupportedText)},
      {"h:99999", std::nullopt,
       "invalid address: invalid tcp port '99999': number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto endpoint = endpoint_from_address(c.address);
    if (c.url) {
      ASSERT_TRUE(endpoint.has_value()) << c.address << ": " << endpoint.error().message();
      EXPECT_EQ(fmt_endpoint(*endpoint), *c.url) << c.address;
    } else {
      ASSERT_FALSE(endpoint.has_value()) << c.address;
      EXPECT_TRUE(endpoint.error().is<ServiceError::Address>()) << c.address;
      EXPECT_EQ(endpoint.error().message(), c.message) << c.address;
    }
  }
}

}  // namespace endpoint_from_address_test
}  // namespace tavrel::wire
