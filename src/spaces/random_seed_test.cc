/*
 * Checks that two successive seeds differ and that the error text joins a fixed prefix with the C
 * library's reason.
 */
#include "spaces/random_seed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavrel::spaces {
namespace random_seed_test {

TEST(OsRandomSeed, GivesFreshSeeds) {
  const auto a = os_random_seed();
  const auto b = os_random_seed();
  // Both results are dereferenced below, which is valid only when they hold a value.
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_NE(*a, *b);  // equal with probability 2^-64
}

TEST(RandomSeedError, NamesTheSourceAndTheReason) {
  EXPECT_EQ(RandomSeedError{ENOSYS}.message(),
            std::string("cannot read the operating system's random source: ") +
                std::strerror(ENOSYS));
}

}  // namespace random_seed_test
}  // namespace tavrel::spaces
