/*
 * Checks the password hash text end to end. It covers the exact prefix and base64 lengths that
 * HashPassword writes, and that two hashes of one password differ. It also checks that near misses
 * of the password fail, that hashes with other settings match reference answers, and that each
 * malformed text is refused with the bare ErrInvalidPasswordHash message.
 */
#include "internal/auth/password.h"

#include <gtest/gtest.h>


namespace selvarinth::auth {
namespace {

// True when `s` is `n` characters of standard base64.
bool IsStdBase64(std::string_view s, std::size_t n) {
  // Standard alphabet only, with no '=', which is how the unpadded salt and key are expected to
  // appear.
  return s.size() == n && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
                              std::string_view::npos;
}

TEST(HashPassword, WritesTheArgon2idTextAndVerifies) {
  auto h1 = HashPassword("correct horse");
  ASSERT_TRUE(h1.ok()) << h1.error().message();
  const std::string prefix = "$argon2id$v=19$m=65536,t=1,p=4$";
  ASSERT_EQ(h1->substr(0, prefix.size()), prefix);
  // 22 and 43 are the unpadded base64 lengths of the 16-byte salt and the 32-byte key, with one
  // '$' between them.
  ASSERT_EQ(h1->size(), prefix.size() + 22 + 1 + 43) << *h1;
  EXPECT_TRUE(IsStdBase64(std::string_view(*h1).substr(prefix.size(), 22), 22)) << *h1;
  EXPECT_EQ((*h1)[prefix.size() + 22], '$');
  EXPECT_TRUE(IsStdBase64(std::string_view(*h1).substr(prefix.size() + 23), 43)) << *h1;
  auto h2 = HashPassword("correct horse");
  ASSERT_TRUE(h2.ok());
  EXPECT_NE(*h1, *h2);  // fresh salt each time

  // A trailing space, a changed case and the empty password must each give false rather than an
  // error.
  struct Case {
    const char* password;
    bool match;
  } cases[] = {{"correct horse", true}, {"correct horse ", false}, {"Correct horse", false}, {"", false}};
  for (const auto& c : cases) {
    auto ok = VerifyPassword(c.password, *h1);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(*ok, c.match) << "\"" << c.password << "\"";
  }
}

TEST(VerifyPassword, HashesWithOtherParametersVerify) {
  // Known answers of the argon2 reference implementation (argon2id,
  // version 19, password "password", salt "somesalt").
  const char* hashes[] = {
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "$argon2id$v=19$m=256,t=2,p=2$c29tZXNhbHQ$bQk8UB/VmZZF4Oo79iDXuL5/0ttZwg2f/5U52iv1cDc",
      "$argon2id$v=19$m=65536,t=1,p=1$c29tZXNhbHQ$9qWtwbpyPd3vm1rB1GThgPzZ3/ydHL92zKL+15XZypg",
  };
  // The second hash differs from the first only in lanes, so both matching shows that the parsed p
  // reaches the derivation.
  for (const char* h : hashes) {
    auto ok = VerifyPassword("password", h);
    ASSERT_TRUE(ok.ok()) << h << ": " << ok.error().message();
    EXPECT_TRUE(*ok) << h;
    // A one-character change must give false, not an error.
    auto wrong = VerifyPassword("passwore", h);
    ASSERT_TRUE(wrong.ok());
    EXPECT_FALSE(*wrong) << h;
  }
}

TEST(VerifyPassword, MalformedHashTexts) {
  // Every text fails while being parsed, before any derivation, so the error is the sentinel
  // itself with no wrapping prefix.
  const char* cases[] = {
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ",                                                   // five parts
      "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",        // other algorithm
      "argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4$",       // first part not empty
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4$",      // seven parts
      "$argon2id$19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",         // no "v="
      "$argon2id$v=x$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",        // version not a number
      "$argon2id$v=19$m=256,t=2$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",           // no lanes
      "$argon2id$v=19$m=256,t=0,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",       // no passes
      "$argon2id$v=19$m=256,t=2,p=0$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",       // no lanes
      "$argon2id$v=19$m=256,t=2,p=256$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",     // lanes beyond 8 bits
      "$argon2id$v=19$m=-1,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",        // negative memory
      "$argon2id$v=19$m=4294967296,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",// memory beyond 32 bits
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ=$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",      // padded salt
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR_uIPnA4rEsF5h7TKyQwu9U1bMCHGi_4",       // URL alphabet
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$",                                                  // empty key
      "",
  };
  for (const char* h : cases) {
    auto ok = VerifyPassword("password", h);
    ASSERT_FALSE(ok.ok()) << h;
    EXPECT_TRUE(ok.error().Is(ErrInvalidPasswordHash)) << h << ": " << ok.error().message();
    EXPECT_EQ(ok.error().message(), "auth: invalid password hash format");
  }
}

}  // namespace
}  // namespace selvarinth::auth
