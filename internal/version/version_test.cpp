/*
 * Checks that the version text is non-empty and whitespace-free, and equals the expected default
 * only when no linked version is set.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace selvarinth::version {
namespace {

TEST(Version, DefaultsToTheVersionFileWithoutItsLineFeed) {
  std::string v = Version();
  if (std::string(LINKED_VERSION).empty()) {
    EXPECT_EQ(v, WANT_VERSION);
  }
  EXPECT_FALSE(v.empty());
  EXPECT_EQ(v.find_first_of(" \n\r\t"), std::string::npos);
}

}  // namespace
}  // namespace selvarinth::version
