/*
 * Checks that success stays empty through Wrap, that wrapped messages join with ": " while the
 * original value stays recognisable by identity, and that Result holds either a value or an error.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace selvarinth {
namespace {

const Error ErrSentinel = Error::New("thing: not found");

TEST(Error, SuccessIsEmptyAndWrappingSuccessStaysSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(Wrap("db: ping", ok));
}

TEST(Error, WrappingKeepsTheCauseRecognisable) {
  Error err = Wrap("storage: get", Wrap("local", ErrSentinel));
  EXPECT_EQ(err.message(), "storage: get: local: thing: not found");
  EXPECT_TRUE(err.Is(ErrSentinel));
  // Two cause() steps peel both prefixes back to the sentinel itself.
  EXPECT_EQ(err.cause().cause(), ErrSentinel);
  // Same text is not the same error: identity decides.
  EXPECT_FALSE(Error::New("thing: not found").Is(ErrSentinel));
  EXPECT_FALSE(err.Is(Error::New("other")));
}

TEST(Error, FormattedAndCustomWrappedMessages) {
  // Formatting an Error inserts its message text, and the custom message still keeps the sentinel
  // as its cause.
  Error err = Error::Wrapped(fmt::format("transcode: ffmpeg failed: {}: {}", ErrSentinel, "tail"), ErrSentinel);
  EXPECT_EQ(err.message(), "transcode: ffmpeg failed: thing: not found: tail");
  EXPECT_TRUE(err.Is(ErrSentinel));
  EXPECT_EQ(Errorf("invalid level {:?}", "x").message(), "invalid level \"x\"");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<std::string> bad = Error::New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

}  // namespace
}  // namespace selvarinth
