// Lane indices and time-outs handed from the wire to a backend.
#include "env/server/internal/saturate_u32_list.h"

#include <gtest/gtest.h>

#include "env/server/internal/env_service_adapters.h"
#include "env/server/internal/render_env_index.h"

namespace tavrel::env {
namespace saturate_u32_list_test {

TEST(SaturateU32List, ValuesBeyondTheSignedRangeArePinnedAndOrderIsKept) {
  EXPECT_TRUE(saturate_u32_list({}).empty());
  // 2147483647 and 2147483648 sit on either side of the signed limit, and the repeated 5 would
  // expose any sorting or removal of duplicates.
  const std::vector<std::uint32_t> sent{0, 2147483647u, 2147483648u, 4294967295u, 5, 5};
  EXPECT_EQ(saturate_u32_list(sent),
            (std::vector<std::int32_t>{0, 2147483647, 2147483647, 2147483647, 5, 5}));
}

TEST(BackendTimeoutMs, ClampsAtTheLargestSignedValue) {
  EXPECT_EQ(backend_timeout_ms(0), 0);
  EXPECT_EQ(backend_timeout_ms(1500), 1500);
  // 2^63-1 is the last value that fits, so it passes unchanged, while one more must already clamp
  // instead of turning negative.
  EXPECT_EQ(backend_timeout_ms(9223372036854775807ull), 9223372036854775807ll);
  EXPECT_EQ(backend_timeout_ms(9223372036854775808ull), 9223372036854775807ll);
  EXPECT_EQ(backend_timeout_ms(18446744073709551615ull), 9223372036854775807ll);
}

TEST(RenderEnvIndex, AtMostOneLane) {
  EXPECT_EQ(render_env_index({}).value(), std::nullopt);
  // The largest unsigned index has to come back as sent: render_env_index does not pin it as
  // saturate_u32_list does.
  const std::vector<std::uint32_t> one{4294967295u};
  EXPECT_EQ(render_env_index(one).value(), std::optional<std::uint32_t>(4294967295u));
  // Two equal indices are still refused, so the limit counts the entries sent and not the distinct
  // lanes.
  const std::vector<std::uint32_t> two{3, 3};
  auto refused = render_env_index(two);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (wire::EnvError{wire::ErrorCode::Unsupported,
                                             "render requests support at most one env_index", true,
                                             std::nullopt}));
}

}  // namespace saturate_u32_list_test
}  // namespace tavrel::env
