/*
 * Tests Signer against tokens built independently with OpenSSL's HMAC and standard base64, so the
 * layout is checked without relying on the package's own encoder or MAC code. The cases cover the
 * exact layout and a round trip, tampering at every character, malformed shapes, the expiry and
 * address rules, the real clock and differing secrets. Refusals are compared against the exported
 * error values.
 */
#include "internal/playtoken/signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <string>

namespace selvarinth::playtoken {
namespace {

const std::string kSecret = "playback-secret-for-tests";
const std::string kAsset = "0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10";
const std::string kTenant = "c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8";
// A fixed clock, so VerifyAt results don't depend on when the tests run.
constexpr std::int64_t kNow = 1'760'000'000;

// base64url without padding by way of OpenSSL's standard base64, so the
// expected layout does not lean on the package's own encoder.
std::string B64URL(const std::string& in) {
  // EVP_EncodeBlock writes padded output plus a terminating NUL, hence 4 characters per started
  // group plus one byte; n excludes the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Padding is dropped and '+' and '/' are swapped for '-' and '_', turning standard base64 into
  // the URL form.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A token for an arbitrary payload, signed with `secret` the way the
// layout prescribes.
std::string Forge(const std::string& secret, const std::string& payload) {
  unsigned char sum[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sum, &len);
  // Forge signs whatever payload it is given, so malformed payloads still carry a valid tag and
  // fail for their shape alone.
  return B64URL(payload) + "." + B64URL(std::string(reinterpret_cast<char*>(sum), len));
}

TEST(Signer, TokenLayoutAndRoundTrip) {
  Signer s = New(kSecret);
  std::int64_t exp = kNow + 14400;
  std::string token = s.Sign(kAsset, kTenant, "", exp);
  std::string payload = kAsset + "|" + kTenant + "||" + std::to_string(exp);
  // 36-character asset + 1 bar + 36-character tenant + 2 bars + 10 expiry digits = 85.
  ASSERT_EQ(payload.size(), 85u);
  EXPECT_EQ(token, Forge(kSecret, payload));
  // 85 payload bytes encode as 28 groups (112 characters) plus a 1-byte tail (2 characters) = 114.
  // Adding the dot and the 43-character tag gives 158, with the dot at index 114.
  EXPECT_EQ(token.size(), 158u);
  EXPECT_EQ(token.find('.'), 114u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);

  // The token is unbound, so any client address passes.
  auto t = s.VerifyAt(token, "203.0.113.9", kNow);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->AssetID, kAsset);
  EXPECT_EQ(t->TenantID, kTenant);
  EXPECT_EQ(t->ClientAddr, "");
  EXPECT_EQ(t->Expiry, exp);
}

TEST(Signer, AnyChangedCharacterIsInvalidEvenWhenExpired) {
  Signer s = New(kSecret);
  // Expired and bound elsewhere: only the signature may decide.
  std::string token = s.Sign(kAsset, kTenant, "10.0.0.1", kNow - 100);
  // The untouched token reaches the expiry check; changed copies below must stop earlier with
  // plain ErrInvalidToken.
  ASSERT_EQ(s.VerifyAt(token, "10.0.0.2", kNow).error(), ErrExpired);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '.') continue;
    // Each position gets two different replacement characters, one and seventeen places on in the
    // alphabet.
    for (char c : {alphabet[(alphabet.find(token[i]) + 1) % 64], alphabet[(alphabet.find(token[i]) + 17) % 64]}) {
      std::string t = token;
      t[i] = c;
      EXPECT_EQ(s.VerifyAt(t, "10.0.0.2", kNow).error(), ErrInvalidToken) << "position " << i << " -> " << c;
    }
  }
}

TEST(Signer, MalformedTokens) {
  Signer s = New(kSecret);
  std::string good = s.Sign(kAsset, kTenant, "", kNow);
  std::string exp = std::to_string(kNow);
  // kNow has 10 digits like the expiry above, so the dot is again at 114 and the substr cuts split
  // payload from tag.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"no dot", good.substr(0, 114) + good.substr(115)},
      {"second dot in the MAC part", good + ".x"},
      {"MAC cut short", good.substr(0, good.size() - 1)},
      {"padding on the payload", good.substr(0, 114) + "=" + good.substr(114)},
      {"payload not base64", "!!!!" + good.substr(114)},
      {"three fields", Forge(kSecret, kAsset + "|" + kTenant + "|" + exp)},
      {"five fields", Forge(kSecret, kAsset + "|" + kTenant + "||" + exp + "|x")},
      {"letters for expiry", Forge(kSecret, kAsset + "|" + kTenant + "||soon")},
      {"empty expiry", Forge(kSecret, kAsset + "|" + kTenant + "||")},
      {"two signs", Forge(kSecret, kAsset + "|" + kTenant + "||+-" + exp)},
      {"blank in expiry", Forge(kSecret, kAsset + "|" + kTenant + "|| " + exp)},
      {"expiry overflows", Forge(kSecret, kAsset + "|" + kTenant + "||99999999999999999999")},
      {"another secret", Forge("other-secret", kAsset + "|" + kTenant + "||" + exp)},
  };
  for (const auto& [name, token] : cases) {
    auto t = s.VerifyAt(token, "", kNow);
    ASSERT_FALSE(t.ok()) << name;
    EXPECT_EQ(t.error(), ErrInvalidToken) << name << ": " << t.error().message();
  }
}

// Each case signs with `bound` and `expiry`, then verifies at kNow with `client`; an empty `want`
// means the token must verify and return the signed fields.
TEST(Signer, ExpiryAndAddressBinding) {
  Signer s = New(kSecret);
  struct Case {
    std::string name;
    std::string bound;
    std::int64_t expiry;
    std::string client;
    Error want;  // success when empty
  };
  const Case cases[] = {
      {"valid through its expiry second", "", kNow, "", Error()},
      {"expired one second later", "", kNow - 1, "", ErrExpired},
      {"expiry is checked before the address", "10.0.0.1", kNow - 1, "10.0.0.2", ErrExpired},
      {"bound, other address", "10.0.0.1", kNow, "10.0.0.2", ErrIPMismatch},
      {"bound, same address", "10.0.0.1", kNow, "10.0.0.1", Error()},
      {"bound, no client address known", "10.0.0.1", kNow, "", Error()},
      {"unbound, any address", "", kNow + 60, "198.51.100.7", Error()},
      {"negative expiry", "", -5, "", ErrExpired},
  };
  for (const Case& c : cases) {
    auto t = s.VerifyAt(s.Sign(kAsset, kTenant, c.bound, c.expiry), c.client, kNow);
    if (c.want.ok()) {
      ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
      EXPECT_EQ(t->ClientAddr, c.bound) << c.name;
      EXPECT_EQ(t->Expiry, c.expiry) << c.name;
      continue;
    }
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error(), c.want) << c.name;
    // Every refusal, specific or not, must satisfy Is(ErrInvalidToken).
    EXPECT_TRUE(t.error().Is(ErrInvalidToken)) << c.name;
  }
  EXPECT_EQ(ErrExpired.message(), "playtoken: invalid token: expired");
  EXPECT_EQ(ErrIPMismatch.message(), "playtoken: invalid token: ip mismatch");
  EXPECT_EQ(ErrInvalidToken.message(), "playtoken: invalid token");
}

// Margins of 60 seconds keep the result stable across the moment the clock is read.
TEST(Signer, VerifyReadsTheClock) {
  Signer s = New(kSecret);
  std::int64_t now = std::time(nullptr);
  EXPECT_TRUE(s.Verify(s.Sign(kAsset, kTenant, "", now + 60), "").ok());
  EXPECT_EQ(s.Verify(s.Sign(kAsset, kTenant, "", now - 60), "").error(), ErrExpired);
}

TEST(Signer, SecretsDoNotCross) {
  std::string token = New("secret-a").Sign(kAsset, kTenant, "", kNow);
  EXPECT_EQ(New("secret-b").VerifyAt(token, "", kNow).error(), ErrInvalidToken);
  // A trailing blank is a different key, so it must fail as well.
  EXPECT_EQ(New("secret-a ").VerifyAt(token, "", kNow).error(), ErrInvalidToken);
  EXPECT_TRUE(New("secret-a").VerifyAt(token, "", kNow).ok());
}

}  // namespace
}  // namespace selvarinth::playtoken
