/*
 * Exercises the refresh-token helpers and RefreshStore against a live Redis database that each
 * fixture test empties first, plus one test against an unreachable server. The fixture tests read
 * Redis directly through KEYS, GET and PTTL to check that only the hashed key and the
 * "<user>:<tenant>" value are stored, with the configured expiry. They then drive Issue, Validate,
 * Rotate and Revoke and check which errors come back. Errors are matched with Is against
 * ErrInvalidRefreshToken or by message prefix, because store failures arrive wrapped.
 */
#include "internal/auth/refresh.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/redis/client.h"
#include "internal/testutil/env.h"

namespace selvarinth::auth {
namespace {

using namespace std::chrono_literals;

// Fixed ids let the stored value be compared as exact text, and the malformed-record cases below
// reuse these strings.
const db::Uuid kUser = *db::Uuid::Parse("0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10");
const db::Uuid kTenant = *db::Uuid::Parse("c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8");

// True when `s` is `n` characters of URL-safe base64.
bool IsURLBase64(std::string_view s, std::size_t n) {
  // The length is checked first, so an unpadded 32-byte encoding must be exactly 43 characters;
  // padding "=" or the "+" and "/" characters fail the character-set test.
  return s.size() == n && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                              std::string_view::npos;
}

class RefreshStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = redis::Connect(Context(), testutil::RedisURL(12));
    ASSERT_TRUE(c.ok()) << c.error().message();
    rdb_ = std::move(*c);
    // FLUSHDB empties the database so that Keys sees only what the running test wrote.
    ASSERT_TRUE(rdb_->Do(Context(), {"FLUSHDB"}).ok());
  }

  // Returns every key in the database, used to prove that nothing besides the expected key was
  // written.
  std::vector<std::string> Keys() {
    auto r = rdb_->Do(Context(), {"KEYS", "*"});
    EXPECT_TRUE(r.ok());
    std::vector<std::string> keys;
    for (const auto& e : r->elements) keys.push_back(e.str);
    return keys;
  }

  std::unique_ptr<redis::Client> rdb_;
};

// 32 random bytes encode to 43 unpadded characters (32 × 4 / 3, rounded up). Four distinct results
// from four draws show the source is not repeating, and a request for zero bytes yields an empty
// string.
TEST(RandToken, URLSafeWithoutPaddingAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto t = randToken(32);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(IsURLBase64(*t, 43)) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(randToken(0).value(), "");
}

// The keys are pinned to fixed digests, so any change to the prefix or the hashing breaks this
// test, including for the empty token.
TEST(RefreshKey, IsTheSHA256OfTheToken) {
  EXPECT_EQ(refreshKey("abc"), "selvarinth:refresh:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(refreshKey(""), "selvarinth:refresh:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(RefreshStoreTest, IssueStoresOnlyTheHashWithTheOwnerAndLifetime) {
  RefreshStore store = NewRefreshStore(*rdb_, 720h);
  auto token = store.Issue(Context(), kUser, kTenant);
  ASSERT_TRUE(token.ok()) << token.error().message();
  // "sr_" plus 43 characters makes the 46-character token.
  EXPECT_TRUE(token->starts_with("sr_") && IsURLBase64(token->substr(3), 43)) << *token;

  auto keys = Keys();
  ASSERT_EQ(keys, std::vector<std::string>{refreshKey(*token)});
  // Searching the key for the random part checks that the token cannot be read back from stored
  // data; the same check is repeated on the value below.
  EXPECT_EQ(keys[0].find(token->substr(3)), std::string::npos);  // the token never appears in the key
  auto value = rdb_->Get(Context(), keys[0]);
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ(**value, kUser.String() + ":" + kTenant.String());
  EXPECT_EQ((*value)->find(token->substr(3)), std::string::npos);
  // PTTL returns the remaining lifetime in milliseconds; the one-minute margin below 720h absorbs
  // the time that has passed since Issue.
  auto ttl = rdb_->Do(Context(), {"PTTL", keys[0]});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, std::chrono::duration_cast<std::chrono::milliseconds>(720h - 1min).count());
  EXPECT_LE(ttl->integer, std::chrono::duration_cast<std::chrono::milliseconds>(720h).count());

  auto owner = store.Validate(Context(), *token);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->user, kUser);
  EXPECT_EQ(owner->tenant, kTenant);
}

TEST_F(RefreshStoreTest, ValidateRefusesUnknownAndCorruptRecords) {
  RefreshStore store = NewRefreshStore(*rdb_, 1h);
  struct Case {
    const char* name;
    const char* value;  // stored under the token's key; null: nothing stored
  } cases[] = {
      {"unknown", nullptr},
      {"no colon", "0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10"},
      {"user not a uuid", "alice:c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8"},
      {"tenant not a uuid", "0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10:acme"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    // The token does not need the real format, because Validate hashes whatever it is given, so
    // each case gets its own key.
    std::string token = std::string("sr_case_") + c.name;
    // With no value the key stays absent, which covers the unknown-token path; the other cases
    // store a malformed owner record.
    if (c.value) {
      ASSERT_TRUE(rdb_->Set(Context(), refreshKey(token), c.value).ok());
    }
    auto owner = store.Validate(Context(), token);
    ASSERT_FALSE(owner.ok()) << c.name;
    EXPECT_TRUE(owner.error().Is(ErrInvalidRefreshToken)) << c.name;
    // Every kind of failure collapses to the same message.
    EXPECT_EQ(owner.error().message(), "auth: invalid refresh token");
  }
}

TEST_F(RefreshStoreTest, RotateReplacesAndRevokeDeletes) {
  RefreshStore store = NewRefreshStore(*rdb_, 1h);
  auto first = store.Issue(Context(), kUser, kTenant);
  ASSERT_TRUE(first.ok());
  auto second = store.Rotate(Context(), *first);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(store.Validate(Context(), *first).error().Is(ErrInvalidRefreshToken));
  auto owner = store.Validate(Context(), *second);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->user, kUser);
  EXPECT_EQ(owner->tenant, kTenant);
  // Rotating a revoked token fails at its Validate step before anything is issued, so exactly one
  // key remains below.
  EXPECT_TRUE(store.Rotate(Context(), *first).error().Is(ErrInvalidRefreshToken));  // the old one is gone
  EXPECT_EQ(Keys(), std::vector<std::string>{refreshKey(*second)});

  EXPECT_TRUE(store.Revoke(Context(), *second).ok());
  EXPECT_TRUE(store.Validate(Context(), *second).error().Is(ErrInvalidRefreshToken));
  // Revoking an unknown or empty token succeeds and writes nothing, which the final Keys check
  // confirms.
  EXPECT_TRUE(store.Revoke(Context(), *second).ok());  // twice is fine
  EXPECT_TRUE(store.Revoke(Context(), "").ok());
  EXPECT_TRUE(Keys().empty());
}

TEST_F(RefreshStoreTest, TokensExpireWithTheirLifetime) {
  RefreshStore short_lived = NewRefreshStore(*rdb_, 150ms);
  auto token = short_lived.Issue(Context(), kUser, kTenant);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(short_lived.Validate(Context(), *token).ok());
  // Sleeping twice the 150ms lifetime lets Redis expire the key before the second Validate.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(short_lived.Validate(Context(), *token).error().Is(ErrInvalidRefreshToken));

  // A lifetime of zero or less must not leave a key without expiry.
  for (Duration ttl : {Duration::zero(), Duration(-5min)}) {
    // Issue still returns a token for these lifetimes but stores nothing, so the token never
    // validates and Keys stays empty.
    RefreshStore none = NewRefreshStore(*rdb_, ttl);
    auto t = none.Issue(Context(), kUser, kTenant);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(none.Validate(Context(), *t).error().Is(ErrInvalidRefreshToken));
  }
  EXPECT_TRUE(Keys().empty());
}

TEST(RefreshStoreDown, RedisFailures) {
  // Nothing is expected to accept connections at this address. NewClient succeeds anyway, so each
  // failure surfaces at the call that actually reaches Redis.
  auto opts = redis::ParseURL("redis://127.0.0.1:1/0");
  ASSERT_TRUE(opts.ok());
  auto rdb = redis::NewClient(*opts);
  ASSERT_TRUE(rdb.ok());
  RefreshStore store = NewRefreshStore(**rdb, 1h);
  auto issued = store.Issue(Context(), kUser, kTenant);
  ASSERT_FALSE(issued.ok());
  EXPECT_EQ(issued.error().message().rfind("auth: store refresh: ", 0), 0u) << issued.error().message();
  // Validate and Rotate hide the Redis failure behind ErrInvalidRefreshToken, while Issue and
  // Revoke report it under their own prefix.
  EXPECT_TRUE(store.Validate(Context(), "sr_x").error().Is(ErrInvalidRefreshToken));
  EXPECT_TRUE(store.Rotate(Context(), "sr_x").error().Is(ErrInvalidRefreshToken));
  Error revoked = store.Revoke(Context(), "sr_x");
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.message().rfind("auth: revoke refresh: ", 0), 0u) << revoked.message();
}

}  // namespace
}  // namespace selvarinth::auth
