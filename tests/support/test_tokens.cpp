// Test tokens (test_tokens.hpp).
#include "support/test_tokens.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qv::test {

// Each byte shifts 8 bits into val and each full 6 bits emit one character; leftover bits are
// padded with zeros. For "M" (0x4D): 8 bits give 'T' (010011) with 2 bits left, then 01 padded to
// 010000 gives 'Q', so "TQ" with no "==".
std::string B64Url(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(k[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(k[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

// The MAC covers the base64url text "header.claims", not the raw JSON, and its raw bytes are
// encoded the same way as the third part.
std::string SignToken(std::string_view header_json, std::string_view claims_json, std::string_view secret) {
  std::string head = B64Url(header_json) + "." + B64Url(claims_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(head.data()), head.size(), mac, &len);
  return head + "." + B64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string SignHS256(std::string_view claims_json, std::string_view secret) {
  return SignToken(R"({"alg":"HS256","typ":"JWT"})", claims_json, secret);
}

// The trailing dot leaves an empty third part, so the token still has three dot-separated parts.
std::string UnsignedToken(std::string_view claims_json) {
  return B64Url(R"({"alg":"none","typ":"JWT"})") + "." + B64Url(claims_json) + ".";
}

// The times are written as bare JSON numbers.
std::string AdminClaims(long long iat, long long exp) {
  return R"({"sub":"admin","iat":)" + std::to_string(iat) + R"(,"exp":)" + std::to_string(exp) + "}";
}

}  // namespace qv::test
