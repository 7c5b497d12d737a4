// Naming helpers; see identity.hpp.
#include "identity/identity.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/json_text.hpp"
#include "core/text.hpp"

namespace qv {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Lowercase hex, two characters per byte with the high nibble first, so n bytes give 2n
// characters.
std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 0xF];
  }
  return s;
}

// Base64url without padding: each 3 input bytes give 4 characters, and a tail of 1 or 2 bytes
// gives 2 or 3 characters, so 5 bytes yield 7 characters.
std::string Base64Url(std::string_view in) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  // One byte left: only its 8 bits are written, spread over two 6-bit characters.
  if (i + 1 == in.size()) {
    uint32_t v = b(i) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

// Unpadded base64url; false on any other character or an impossible length.
bool FromBase64Url(std::string_view in, std::string* out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A length of 4k+1 would leave a lone 6-bit character that cannot complete a byte; 2 or 3
  // leftover characters give 1 or 2 bytes.
  if (in.size() % 4 == 1) return false;
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return false;
    // Fewer than 14 bits are pending at any time, so older bits shifting out of the 32-bit word
    // lose nothing; whenever 8 bits are pending, the top byte is emitted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// Returns the raw 32-byte MAC, not hex; callers base64url-encode it or compare it byte for byte.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Accepts only the 60-character bcrypt form: $2a$, $2b$ or $2y$, a two-digit cost from 04 to 31, a
// '$', then 53 characters that are letters, digits, '.' or '/'.
bool ValidBcryptHash(std::string_view h) {
  if (h.size() != 60) return false;
  if (!(h.substr(0, 4) == "$2a$" || h.substr(0, 4) == "$2b$" || h.substr(0, 4) == "$2y$")) return false;
  if (!std::isdigit(static_cast<unsigned char>(h[4])) || !std::isdigit(static_cast<unsigned char>(h[5])) || h[6] != '$')
    return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < 60; ++i) {
    char c = h[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/')) return false;
  }
  return true;
}

// These are the same two limits HashPassword enforces, so ComparePassword refuses any password
// that could never have been hashed.
bool AcceptablePassword(std::string_view p) { return p.size() <= 72 && p.find('\0') == std::string_view::npos; }

}  // namespace

// Trims, upper-cases and turns '-' into ':' without checking the shape, so "aa-bb-cc-dd-ee-ff"
// becomes "AA:BB:CC:DD:EE:FF"; pair it with IsValidMAC.
std::string NormalizeMAC(std::string_view mac) {
  std::string s = ToUpper(Trim(mac));
  for (auto& c : s)
    if (c == '-') c = ':';
  return s;
}

bool IsValidMAC(std::string_view mac) {
  std::string_view s = Trim(mac);
  if (s.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i) {
    // Positions 2, 5, 8, 11 and 14 are separators, and ':' and '-' may be mixed.
    if (i % 3 == 2) {
      if (s[i] != ':' && s[i] != '-') return false;
    } else if (!IsHex(s[i])) {
      return false;
    }
  }
  return true;
}

bool IsRandomizedMAC(std::string_view mac) {
  std::string_view s = Trim(mac);
  if (s.size() < 2) return false;
  // Only the second hex digit is read: 2, 3, 6, 7, A, B, E and F are the values with bit 0x2 set,
  // the locally administered bit of the first octet.
  return std::string_view("2367ABEF").find(ToUpper(s.substr(1, 1))) != std::string_view::npos;
}

std::string GenerateFingerprint(std::string_view user_agent, std::string_view accept_language,
                                std::string_view hostname) {
  // Each part is lower-cased and trimmed, so header case and stray spaces do not change the
  // fingerprint.
  auto part = [](std::string_view s) { return std::string(Trim(ToLower(s))); };
  std::string joined = part(user_agent) + "|" + part(accept_language) + "|" + part(hostname);
  // All three parts empty gives "||", which would otherwise hash to one fingerprint shared by
  // every such client.
  if (joined == "||") return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Only the first 8 digest bytes are kept, giving 16 hex characters.
  return Hex(digest, 8);
}

Result<std::string> GenerateVoucherCode(size_t n) {
  auto code = RandomCode(kCodeAlphabet, n);
  if (!code.ok()) return Status::Error("generate voucher code: random source failed");
  return code;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

Result<std::string> GenerateToken(std::string_view subject, std::string_view secret, const Clock& clock) {
  if (secret.empty()) return Status::Error("sign token: empty secret");
  // Whole seconds since the clock's epoch; exp is that value plus kTokenLifetime.
  int64_t now = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  int64_t exp = now + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count();
  std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // The claims are written by hand in the fixed order exp, iat, sub, with the subject JSON-quoted.
  std::string claims = "{\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(now) + ",\"sub\":";
  jsontext::AppendQuoted(claims, subject);
  claims += "}";
  std::string signing = Base64Url(header) + "." + Base64Url(claims);
  // The MAC covers the two encoded segments joined by '.', and is appended base64url-encoded as
  // the third segment.
  return signing + "." + Base64Url(HmacSha256(secret, signing));
}

Result<nlohmann::json> VerifyToken(std::string_view token, std::string_view secret, const Clock& clock) {
  auto malformed = [](const std::string& why) { return Status::Invalid("token is malformed: " + why); };
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required: d2 is npos when the first dot is missing, and a third dot is
  // refused.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return malformed("token contains an invalid number of segments");
  std::string header_text, claims_text, sig;
  if (!FromBase64Url(token.substr(0, d1), &header_text)) return malformed("could not base64 decode header");
  if (!FromBase64Url(token.substr(d1 + 1, d2 - d1 - 1), &claims_text))
    return malformed("could not base64 decode claim");
  if (!FromBase64Url(token.substr(d2 + 1), &sig)) return malformed("could not base64 decode signature");
  nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
  nlohmann::json claims = nlohmann::json::parse(claims_text, nullptr, false);
  if (!header.is_object()) return malformed("could not JSON decode header");
  if (!claims.is_object()) return malformed("could not JSON decode claim");
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string())
    return Status::Invalid("token is unverifiable: signing method (alg) is unavailable");
  const std::string& name = alg->get_ref<const std::string&>();
  // Only HS256 verifies; alg is checked before the signature, so no MAC is computed for any other
  // method.
  if (name != "HS256") {
    if (name == "HS384" || name == "HS512")
      return Status::Invalid("token signature is invalid: signing method " + name + " is invalid");
    return Status::Invalid("token is unverifiable: error while executing keyfunc: unexpected signing method: " + name);
  }
  if (secret.empty()) return Status::Invalid("token is unverifiable: key is invalid");
  // The MAC is recomputed over the raw text before the second dot, which is the encoded header and
  // claims exactly as sent.
  std::string expected = HmacSha256(secret, token.substr(0, d2));
  // The lengths are compared first, then the bytes in constant time.
  if (sig.size() != expected.size() || CRYPTO_memcmp(sig.data(), expected.data(), expected.size()) != 0)
    return Status::Invalid("token signature is invalid: signature is invalid");
  // exp and nbf are optional, but when present they must be numbers; they are read as doubles
  // against whole seconds now, so a token whose exp equals now is already expired.
  double now = static_cast<double>(std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!exp->is_number()) return Status::Invalid("token has invalid claims: token contains an invalid number");
    if (now >= exp->get<double>()) return Status::Invalid("token has invalid claims: token is expired");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number()) return Status::Invalid("token has invalid claims: token contains an invalid number");
    if (now < nbf->get<double>()) return Status::Invalid("token has invalid claims: token is not valid yet");
  }
  return claims;
}

Result<std::string> HashPassword(std::string_view password) {
  // A NUL would cut the password short once it is passed to crypt_r as a C string, and bcrypt uses
  // at most 72 bytes, so both cases are refused rather than truncated silently.
  if (password.find('\0') != std::string_view::npos)
    return Status::Invalid("hash password: password contains a NUL byte");
  if (password.size() > 72) return Status::Invalid("hash password: password length exceeds 72 bytes");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr)
    return Status::Error(std::string("hash password: salt: ") + std::strerror(errno));
  std::string pw(password);
  struct crypt_data data;
  // The crypt_data scratch area is zeroed before use and cleansed afterwards, as is the password
  // copy.
  std::memset(&data, 0, sizeof data);
  const char* h = crypt_r(pw.c_str(), salt, &data);
  std::string out = h ? h : "";
  OPENSSL_cleanse(&data, sizeof data);
  OPENSSL_cleanse(pw.data(), pw.size());
  // Anything that is not a well-formed bcrypt string, including a null result, counts as failure.
  if (!ValidBcryptHash(out)) return Status::Error("hash password: bcrypt failed");
  return out;
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (!ValidBcryptHash(hash) || !AcceptablePassword(password)) return false;
  std::string pw(password), setting(hash);
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  // Passing the stored hash as the setting reuses its salt and cost, so the right password
  // reproduces the same 60 characters.
  const char* h = crypt_r(pw.c_str(), setting.c_str(), &data);
  // The length is checked before the constant-time compare, which reads hash.size() bytes from h.
  bool ok = h != nullptr && std::strlen(h) == hash.size() && CRYPTO_memcmp(h, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(&data, sizeof data);
  OPENSSL_cleanse(pw.data(), pw.size());
  return ok;
}

bool TokenMatches(std::string_view presented, std::string_view expected) {
  // An empty value on either side never matches, even when both are empty.
  if (expected.empty() || presented.empty()) return false;
  // Digests first, so the comparison is over equal lengths whatever was sent.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace qv
