/*
 * Tests JWTIssuer against tokens built separately with OpenSSL's one-shot HMAC, so issuing and
 * verifying are each checked against a second signer rather than only against each other. Every
 * issuer gets a fixed or captured clock through At, which makes iat, exp and the expiry boundaries
 * exact. The cases cover byte-exact issued tokens, JSON escaping of the role, all three HMAC-SHA2
 * methods, the cause and prefix of each refusal, time boundaries and UUID checks.
 */
#include "internal/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/auth/encoding.h"

namespace selvarinth::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr char kSecret[] = "jwt-test-secret";
constexpr char kUser[] = "0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10";
constexpr char kTenant[] = "c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8";

// Converts fractional seconds to a time_point, so cases such as 1700000099.999 keep their
// milliseconds.
system_clock::time_point At(double seconds) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// A token put together by hand, signed with OpenSSL's one-shot HMAC.
std::string Sign(const std::string& header, const std::string& payload, const EVP_MD* md,
                 const std::string& secret = kSecret) {
  // Signs the same base64url "header.payload" text that Verify slices before the second dot. The
  // header need not match md, so any header, digest and secret can be paired freely.
  std::string input = Base64Encode(header, Alphabet::kURL) + "." + Base64Encode(payload, Alphabet::kURL);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + Base64Encode(std::string(reinterpret_cast<char*>(mac), len), Alphabet::kURL);
}

// The claims of a valid token with "exp" written as `exp`.
std::string Payload(const std::string& exp, const std::string& extra = "") {
  // exp is spliced in as raw JSON text, so callers can pass "1700000100.5". `extra` must start
  // with a comma, because it lands inside the object after exp.
  return std::string(R"({"tid":")") + kTenant + R"(","role":"admin","sub":")" + kUser + R"(","exp":)" + exp +
         extra + "}";
}
std::string Payload(std::int64_t exp, const std::string& extra = "") { return Payload(std::to_string(exp), extra); }

TEST(JWTIssuer, IssueWritesTheHeaderAndPayloadInOrderAndSignsWithHS256) {
  // The clock sits at .75 s, so the expected payload proves iat and exp are floored, not rounded.
  JWTIssuer jwt(kSecret, 15min, [] { return At(1700000000.75); });
  auto token = jwt.Issue(*db::Uuid::Parse(kUser), *db::Uuid::Parse(kTenant), "owner");
  ASSERT_TRUE(token.ok()) << token.error().message();

  auto dot1 = token->find('.');
  auto dot2 = token->rfind('.');
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(Base64Decode(token->substr(0, dot1), Alphabet::kURL, true), R"({"alg":"HS256","typ":"JWT"})");
  // iat and exp are truncated to the second: exp - iat = 900.
  EXPECT_EQ(Base64Decode(token->substr(dot1 + 1, dot2 - dot1 - 1), Alphabet::kURL, true),
            std::string(R"({"tid":")") + kTenant + R"(","role":"owner","sub":")" + kUser +
                R"(","exp":1700000900,"iat":1700000000})");
  std::string reference = Sign(R"({"alg":"HS256","typ":"JWT"})",
                               std::string(R"({"tid":")") + kTenant + R"(","role":"owner","sub":")" + kUser +
                                   R"(","exp":1700000900,"iat":1700000000})",
                               EVP_sha256());
  // Byte-for-byte equality with the reference shows that member order, encoding and HMAC key all
  // agree.
  EXPECT_EQ(*token, reference);

  auto claims = jwt.Verify(*token);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->UserID.String(), kUser);
  EXPECT_EQ(claims->TenantID.String(), kTenant);
  EXPECT_EQ(claims->Role, "owner");
}

TEST(JWTIssuer, IssueKeepsAnEmptyRoleAndEscapesLikeTheAPI) {
  JWTIssuer jwt(kSecret, 1h, [] { return At(1700000000); });
  for (const char* role : {"", "a<b>&\"c"}) {
    auto token = jwt.Issue(*db::Uuid::Parse(kUser), *db::Uuid::Parse(kTenant), role);
    ASSERT_TRUE(token.ok());
    auto dot1 = token->find('.');
    auto payload = *Base64Decode(token->substr(dot1 + 1, token->rfind('.') - dot1 - 1), Alphabet::kURL, true);
    if (*role == '\0') EXPECT_NE(payload.find(R"("role":"")"), std::string::npos) << payload;
    else EXPECT_NE(payload.find(R"("role":"a\u003cb\u003e\u0026\"c")"), std::string::npos) << payload;
    auto claims = jwt.Verify(*token);
    ASSERT_TRUE(claims.ok());
    EXPECT_EQ(claims->Role, role);
  }
}

TEST(JWTIssuer, VerifyAcceptsEveryHMACSHA2Method) {
  JWTIssuer jwt(kSecret, 15min, [] { return At(1700000000); });
  struct Case {
    const char* alg;
    const EVP_MD* md;
  } cases[] = {{"HS256", EVP_sha256()}, {"HS384", EVP_sha384()}, {"HS512", EVP_sha512()}};
  for (const auto& c : cases) {
    std::string token = Sign(std::string(R"({"alg":")") + c.alg + R"(","typ":"JWT"})", Payload(1700000100), c.md);
    auto claims = jwt.Verify(token);
    ASSERT_TRUE(claims.ok()) << c.alg << ": " << claims.error().message();
    EXPECT_EQ(claims->UserID.String(), kUser);
    EXPECT_EQ(claims->TenantID.String(), kTenant);
    EXPECT_EQ(claims->Role, "admin");
  }
}

TEST(JWTIssuer, VerifyRefusals) {
  const double now = 1700000000;
  // The clock stays at 1700000000, 100 s before the exp of every payload, so only the planted
  // fault can refuse a token.
  JWTIssuer jwt(kSecret, 15min, [&] { return At(now); });
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = Sign(hs256, Payload(1700000100), EVP_sha256());
  std::string tampered = good;
  {
    // Same signature over a payload whose role was raised.
    auto dot1 = tampered.find('.');
    auto dot2 = tampered.rfind('.');
    std::string raised = Payload(1700000100);
    raised.replace(raised.find("admin"), 5, "owner");
    // Keeps the original header and signature around the re-encoded payload, so only the MAC
    // comparison can catch the raised role.
    tampered = tampered.substr(0, dot1 + 1) + Base64Encode(raised, Alphabet::kURL) + tampered.substr(dot2);
  }
  // Leaves the third segment empty, so the token still has two dots and gets as far as the alg
  // check.
  auto unsigned_with = [&](const std::string& header) {
    return Base64Encode(header, Alphabet::kURL) + "." + Base64Encode(Payload(1700000100), Alphabet::kURL) + ".";
  };
  // Each token must be refused with the given sentinel. Malformed shapes and claim types are
  // caught before alg, alg before the signature, and the signature before time. For example,
  // "HS384 named, HS256 used" fails on a 32-byte signature where 48 bytes are expected.
  struct Case {
    const char* name;
    std::string token;
    Error want;
  } cases[] = {
      {"alg none", unsigned_with(R"({"alg":"none","typ":"JWT"})"), ErrUnexpectedSigningMethod},
      {"alg none signed", Sign(R"({"alg":"none"})", Payload(1700000100), EVP_sha256()), ErrUnexpectedSigningMethod},
      {"RS256", Sign(R"({"alg":"RS256","typ":"JWT"})", Payload(1700000100), EVP_sha256()), ErrUnexpectedSigningMethod},
      {"no alg", Sign(R"({"typ":"JWT"})", Payload(1700000100), EVP_sha256()), ErrUnexpectedSigningMethod},
      {"lower-case alg", Sign(R"({"alg":"hs256"})", Payload(1700000100), EVP_sha256()), ErrUnexpectedSigningMethod},
      {"other secret", Sign(hs256, Payload(1700000100), EVP_sha256(), "another-secret"), ErrTokenSignatureInvalid},
      {"HS384 named, HS256 used", Sign(R"({"alg":"HS384"})", Payload(1700000100), EVP_sha256()),
       ErrTokenSignatureInvalid},
      {"tampered payload", tampered, ErrTokenSignatureInvalid},
      {"signature cut", good.substr(0, good.size() - 2), ErrTokenSignatureInvalid},
      {"expires now", Sign(hs256, Payload(1700000000), EVP_sha256()), ErrTokenExpired},
      {"expired", Sign(hs256, Payload(1699999999), EVP_sha256()), ErrTokenExpired},
      {"not before ahead", Sign(hs256, Payload(1700000100, R"(,"nbf":1700000001)"), EVP_sha256()),
       ErrTokenNotValidYet},
      {"exp as text", Sign(hs256, R"({"sub":"x","exp":"1700000100"})", EVP_sha256()), ErrTokenMalformed},
      {"role as number", Sign(hs256, R"({"role":7,"exp":1700000100})", EVP_sha256()), ErrTokenMalformed},
      {"two segments", good.substr(0, good.rfind('.')), ErrTokenMalformed},
      {"four segments", good + ".x", ErrTokenMalformed},
      {"header not base64", "!!!" + good.substr(good.find('.')), ErrTokenMalformed},
      {"payload not JSON", Base64Encode(hs256, Alphabet::kURL) + "." + Base64Encode("{nope", Alphabet::kURL) + ".AA",
       ErrTokenMalformed},
      {"payload an array", Sign(hs256, "[1]", EVP_sha256()), ErrTokenMalformed},
      {"empty", "", ErrTokenMalformed},
  };
  for (const auto& c : cases) {
    auto claims = jwt.Verify(c.token);
    ASSERT_FALSE(claims.ok()) << c.name;
    EXPECT_TRUE(claims.error().Is(c.want)) << c.name << ": " << claims.error().message();
    // Every refusal here, malformed ones included, carries the "auth: verify token: " prefix.
    EXPECT_EQ(claims.error().message().rfind("auth: verify token: ", 0), 0u) << claims.error().message();
  }
  // Pins the full text: after wrapping, the sentinel's own "auth:" prefix appears a second time.
  EXPECT_EQ(jwt.Verify(unsigned_with(R"({"alg":"none"})")).error().message(),
            "auth: verify token: auth: unexpected signing method");
}

TEST(JWTIssuer, ExpiryHasNoLeewayAndNotBeforeAndAbsentExpiryAreHonoured) {
  double now = 0;
  // The loop reassigns now before each case, and the lambda reads it when Verify runs.
  JWTIssuer jwt(kSecret, 15min, [&] { return At(now); });
  const std::string hs256 = R"({"alg":"HS256"})";
  // Boundaries: exp fails at exactly 1700000100.0, while nbf passes at exactly 1700000050. An
  // absent or null exp never expires, even at 4000000000, and a future iat is ignored.
  struct Case {
    const char* name;
    double now;
    std::string payload;
    bool ok;
  } cases[] = {
      {"a millisecond before exp", 1700000099.999, Payload(1700000100), true},
      {"at exp", 1700000100.0, Payload(1700000100), false},
      {"fractional exp", 1700000100.4, Payload("1700000100.5"), true},
      {"nbf reached", 1700000050, Payload(1700000100, R"(,"nbf":1700000050)"), true},
      {"nbf a second ahead", 1700000049, Payload(1700000100, R"(,"nbf":1700000050)"), false},
      {"no exp at all", 4000000000, std::string(R"({"tid":")") + kTenant + R"(","sub":")" + kUser + R"("})", true},
      {"null exp", 4000000000, std::string(R"({"tid":")") + kTenant + R"(","sub":")" + kUser + R"(","exp":null})",
       true},
      {"iat in the future is not checked", 1700000000, Payload(1700000100, R"(,"iat":1800000000)"), true},
  };
  for (const auto& c : cases) {
    now = c.now;
    // A fresh token is signed for each case, so only the clock and the payload differ.
    auto claims = jwt.Verify(Sign(hs256, c.payload, EVP_sha256()));
    EXPECT_EQ(claims.ok(), c.ok) << c.name << ": " << (claims.ok() ? "" : claims.error().message());
  }
}

TEST(JWTIssuer, IdsMustBeUUIDs) {
  JWTIssuer jwt(kSecret, 15min, [] { return At(1700000000); });
  const std::string hs256 = R"({"alg":"HS256"})";
  // The payload carries a valid tid, so the failure comes from sub alone, and the message quotes
  // "alice".
  auto bad_sub = jwt.Verify(Sign(hs256, std::string(R"({"tid":")") + kTenant + R"(","sub":"alice"})", EVP_sha256()));
  ASSERT_FALSE(bad_sub.ok());
  EXPECT_EQ(bad_sub.error().message(), "auth: bad subject: invalid UUID \"alice\"");
  // tid is absent, reads as an empty string and is quoted as "" in the message.
  auto bad_tid = jwt.Verify(Sign(hs256, std::string(R"({"sub":")") + kUser + R"("})", EVP_sha256()));
  ASSERT_FALSE(bad_tid.ok());
  EXPECT_EQ(bad_tid.error().message(), "auth: bad tenant: invalid UUID \"\"");
}

}  // namespace
}  // namespace selvarinth::auth
