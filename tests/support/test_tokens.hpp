// Admin tokens made by the tests themselves, with OpenSSL and independent of
// the program's signer: well-formed, forged (another secret), expired,
// another algorithm or "alg" none.
#pragma once

#include <string>
#include <string_view>

namespace qv::test {

// Base64url without padding.
std::string B64Url(std::string_view in);
// header.claims.signature with HMAC-SHA256 over the first two parts; the
// header is given as JSON text so a test can name any "alg".
std::string SignToken(std::string_view header_json, std::string_view claims_json, std::string_view secret);
// The usual header {"alg":"HS256","typ":"JWT"}.
std::string SignHS256(std::string_view claims_json, std::string_view secret);
// An unsigned token: {"alg":"none","typ":"JWT"}, the claims and an empty signature.
std::string UnsignedToken(std::string_view claims_json);
// Claims {"sub":"admin","iat":...,"exp":...} with the given Unix times.
std::string AdminClaims(long long iat, long long exp);

}  // namespace qv::test
