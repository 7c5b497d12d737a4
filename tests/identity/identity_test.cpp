// MAC helpers, fingerprints, codes, UUIDs, admin tokens and bcrypt.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <regex>
#include <set>

#include "identity/identity.hpp"
#include "support/status_matchers.hpp"
#include "support/test_tokens.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

TEST(Mac, NormalizeValidateRandomized) {
  EXPECT_EQ(NormalizeMAC("  aa-bb-cc-dd-ee-ff \t"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(NormalizeMAC("garbage-in"), "GARBAGE:IN");  // no validation
  struct Case {
    const char* mac;
    bool valid;
  } cases[] = {{"aa:bb-cc:dd-ee:ff", true},  {" AA:BB:CC:DD:EE:FF ", true},
               {"aa:bb:cc:dd:ee", false},    {"aa:bb:cc:dd:ee:ff:00", false},
               {"aa:bb:cc:dd:ee:fg", false}, {"aabb.ccdd.eeff", false},
               {"aa:bb:cc:dd:ee:f", false},  {"", false},
               {"aa::bb:cc:dd:ee:f", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidMAC(c.mac), c.valid) << c.mac;
  struct R {
    const char* mac;
    bool random;
  } rs[] = {{"da:a1:19:00:00:01", true},
            {"00:11:22:33:44:55", false},
            {"a", false},
            {"", false},
            {" 02:00:00:00:00:00", true},
            {"0e", true},
            {"08:00:00:00:00:00", false},
            {"xf", true}};
  for (const auto& r : rs) EXPECT_EQ(IsRandomizedMAC(r.mac), r.random) << r.mac;
}

// GenerateFingerprint trims and lowercases each field before hashing, so " Mozilla " and "mozilla"
// agree, and it keeps the first 8 digest bytes as 16 lowercase hex digits. Inputs that are all
// blank give an empty string, not the hash of the separators. The last check shows field position
// counts: ("a","b","") and ("a","","b") must not collide.
TEST(Fingerprint, LowercasedTrimmedSha256Prefix) {
  EXPECT_EQ(GenerateFingerprint("", "   ", ""), "");
  // SHA-256("mozilla||") starts with these 8 bytes (as sha256sum prints them).
  std::string fp = GenerateFingerprint(" Mozilla ", "", "");
  EXPECT_EQ(fp, GenerateFingerprint("mozilla", "", ""));
  EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(fp, "ccc279cc46a27178") << fp;
  EXPECT_NE(GenerateFingerprint("a", "b", ""), GenerateFingerprint("a", "", "b"));
}

// Each of the 3200 characters must come from kCodeAlphabet. A length of 0 yields an empty code
// rather than an error.
TEST(Codes, VoucherCodesUseOnlyTheAlphabetEvenly) {
  std::map<char, int> seen;
  for (int i = 0; i < 400; ++i) {
    auto c = GenerateVoucherCode(8);
    ASSERT_OK(c);
    ASSERT_EQ(c->size(), 8u);
    for (char ch : *c) {
      ASSERT_NE(kCodeAlphabet.find(ch), std::string_view::npos) << ch;
      seen[ch]++;
    }
  }
  // 3200 draws over 31 symbols: every symbol shows up.
  EXPECT_EQ(seen.size(), 31u);
  EXPECT_EQ(GenerateVoucherCode(0).value(), "");
}

// The pattern fixes the version nibble at 4 and the variant nibble to one of 8, 9, a or b.
// Collecting into a set and expecting 100 entries proves no two of the 100 draws repeat.
TEST(Codes, UuidsAreVersion4AndDistinct) {
  std::set<std::string> ids;
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) {
    std::string u = GenerateUUID();
    EXPECT_TRUE(std::regex_match(u, v4)) << u;
    ids.insert(u);
  }
  EXPECT_EQ(ids.size(), 100u);
}

// Builds a token by hand: header and claims as given, signed with HMAC over
// the named digest (or with a fixed signature).
using test::B64Url;
// The signature covers base64url(header) + "." + base64url(claims), as a JWT's does. HMAC sets len
// to the digest size, 32 bytes for SHA-256 and 64 for SHA-512, and only those bytes become the
// third segment.
std::string Forge(const std::string& header, const std::string& claims, const std::string& secret,
                  const EVP_MD* md = EVP_sha256()) {
  std::string signing = B64Url(header) + "." + B64Url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  return signing + "." + B64Url(std::string(reinterpret_cast<char*>(mac), len));
}

// The clock is manual, so iat equals the clock's current second and exp lands exactly 86400
// seconds (24 hours) later. The second Advance brings now equal to exp, and that already fails, so
// expiry is checked as now < exp.
TEST(Tokens, IssuedTokenVerifiesWithItsClaims) {
  ManualClock clock;
  auto t = GenerateToken("admin", "s3cret", clock);
  ASSERT_OK(t);
  auto claims = VerifyToken(*t, "s3cret", clock);
  ASSERT_OK(claims);
  EXPECT_EQ((*claims)["sub"], "admin");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ((*claims)["iat"], now);
  EXPECT_EQ((*claims)["exp"], now + 86400);
  // Still valid a second before expiry, expired at it.
  clock.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  EXPECT_OK(VerifyToken(*t, "s3cret", clock));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(VerifyToken(*t, "s3cret", clock).status().message(), "token has invalid claims: token is expired");
}

// Each case departs from the valid HS256 token in one way, and the error text is compared in full.
// "tampered claims" keeps the valid signature, cut from the last '.', over different claims.
// "padding" appends '=' to the signature segment. An empty secret is refused on verification and,
// in the last check, on issue too.
TEST(Tokens, EveryForgeryFails) {
  ManualClock clock;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  std::string good_claims = R"({"exp":)" + std::to_string(now + 60) + R"(,"sub":"admin"})";
  std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  auto valid = Forge(hs256, good_claims, "key");
  ASSERT_OK(VerifyToken(valid, "key", clock));
  struct Case {
    std::string name, token, secret, error;
  } cases[] = {
      {"other secret", valid, "other", "token signature is invalid: signature is invalid"},
      {"empty secret", Forge(hs256, good_claims, ""), "", "token is unverifiable: key is invalid"},
      {"HS512", Forge(R"({"alg":"HS512","typ":"JWT"})", good_claims, "key", EVP_sha512()), "key",
       "token signature is invalid: signing method HS512 is invalid"},
      {"alg none", B64Url(R"({"alg":"none","typ":"JWT"})") + "." + B64Url(good_claims) + ".", "key",
       "token is unverifiable: error while executing keyfunc: unexpected signing method: none"},
      {"RS256", Forge(R"({"alg":"RS256"})", good_claims, "key"), "key",
       "token is unverifiable: error while executing keyfunc: unexpected signing method: RS256"},
      {"lower-case alg", Forge(R"({"alg":"hs256"})", good_claims, "key"), "key",
       "token is unverifiable: error while executing keyfunc: unexpected signing method: hs256"},
      {"expired a second ago", Forge(hs256, R"({"exp":)" + std::to_string(now - 1) + "}", "key"), "key",
       "token has invalid claims: token is expired"},
      {"exp as text", Forge(hs256, R"({"exp":"never"})", "key"), "key",
       "token has invalid claims: token contains an invalid number"},
      {"not yet valid", Forge(hs256, R"({"nbf":)" + std::to_string(now + 60) + "}", "key"), "key",
       "token has invalid claims: token is not valid yet"},
      {"two segments", B64Url(hs256) + "." + B64Url(good_claims), "key",
       "token is malformed: token contains an invalid number of segments"},
      {"tampered claims", B64Url(hs256) + "." + B64Url(R"({"sub":"root"})") + valid.substr(valid.rfind('.')), "key",
       "token signature is invalid: signature is invalid"},
      {"padding", valid + "=", "key", "token is malformed: could not base64 decode signature"},
      {"not json", Forge("hello", good_claims, "key"), "key", "token is malformed: could not JSON decode header"},
  };
  for (const auto& c : cases) {
    auto r = VerifyToken(c.token, c.secret, clock);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), c.error) << c.name;
  }
  // No exp: never expires. The subject is handed back, not judged.
  auto forever = VerifyToken(Forge(hs256, R"({"sub":"guest"})", "key"), "key", clock);
  ASSERT_OK(forever);
  EXPECT_EQ((*forever)["sub"], "guest");
  EXPECT_FALSE(GenerateToken("admin", "", clock).ok());
}

// bcrypt at its production cost, several times per test: slow on a busy machine.
QV_SUITE_TIME_LIMIT(Passwords, 30);

// The hash is 60 characters and starts with "$2b$10$". Swapping its first four characters for
// "$2a$" or "$2y$" keeps the same salt and digest, so only the version tag differs in those
// checks.
TEST(Passwords, HashAndCompare) {
  auto h = HashPassword("correct horse");
  ASSERT_OK(h);
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(ComparePassword(*h, "correct horse"));
  EXPECT_FALSE(ComparePassword(*h, "correct horsE"));
  EXPECT_FALSE(ComparePassword(*h, ""));
  EXPECT_NE(HashPassword("correct horse").value(), *h);  // fresh salt each time
  // Hashes made by other bcrypt writers ($2a$, $2y$) are accepted.
  std::string a = "$2a$" + h->substr(4), y = "$2y$" + h->substr(4);
  EXPECT_TRUE(ComparePassword(a, "correct horse"));
  EXPECT_TRUE(ComparePassword(y, "correct horse"));
}

// A 72-byte password round-trips. A 73-byte one is refused with kInvalid when hashing and fails
// against the 72-byte hash, even though bcrypt would read the same 72 bytes. An embedded NUL is
// refused the same way, so "ab\0cd" cannot pass as "ab". The malformed list covers empty text,
// plain text, a 59- or 61-character hash, a non-bcrypt or unknown version tag, cost 99, and a body
// of non-base64 characters. Each must compare false rather than error out.
TEST(Passwords, LimitsAndMalformedHashes) {
  std::string p72(72, 'p'), p73(73, 'p');
  auto h72 = HashPassword(p72);
  ASSERT_OK(h72);
  EXPECT_TRUE(ComparePassword(*h72, p72));
  // bcrypt only sees 72 bytes: a longer text must not pass as the same password.
  EXPECT_FALSE(ComparePassword(*h72, p73));
  EXPECT_TRUE(HashPassword(p73).status().Is(Code::kInvalid));
  EXPECT_TRUE(HashPassword(std::string("ab\0cd", 5)).status().Is(Code::kInvalid));
  auto hab = HashPassword("ab");
  ASSERT_OK(hab);
  EXPECT_FALSE(ComparePassword(*hab, std::string("ab\0cd", 5)));
  EXPECT_OK(HashPassword(""));
  for (std::string bad :
       {std::string(""), std::string("plaintext"), hab->substr(0, 59), *hab + "x", "$1$" + hab->substr(3),
        "$2x$" + hab->substr(4), "$2b$99$" + hab->substr(7), "$2b$10$" + std::string(53, '!')}) {
    EXPECT_FALSE(ComparePassword(bad, "ab")) << bad;
  }
}

}  // namespace

// Only identical, non-empty strings match: a common prefix of a different length fails, and two
// empty strings never match.
TEST(TokenMatchesTest, EqualSecretsOnlyAndNeverEmpty) {
  EXPECT_TRUE(TokenMatches("abc", "abc"));
  EXPECT_FALSE(TokenMatches("abd", "abc"));
  EXPECT_FALSE(TokenMatches("abcd", "abc"));
  EXPECT_FALSE(TokenMatches("", ""));
  EXPECT_FALSE(TokenMatches("x", ""));
}

}  // namespace qv
