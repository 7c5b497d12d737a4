// Identity helpers: MAC addresses, browser fingerprints, voucher codes,
// SHA-256 digests, admin tokens, password hashes and constant-time secret
// comparison. Stateless and safe from any thread; the voucher codes come
// from the operating system's cryptographic source.
//
// (UUIDs and other random values: core/random.hpp. The MAC of a client IP
// comes from the neighbour table: neighbour.hpp.)
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "core/status.hpp"

namespace qv {

// Trims white space, turns every "-" into ":" and upper-cases; no validation.
std::string NormalizeMAC(std::string_view mac);
// The trimmed text is six hex pairs separated by ":" or "-" (mixed allowed).
bool IsValidMAC(std::string_view mac);
// A locally administered address: the second hex digit is 2, 3, 6, 7, A, B, E or F.
bool IsRandomizedMAC(std::string_view mac);

// First 8 bytes of SHA-256("ua|lang|host"), each part lower-cased and
// trimmed, as 16 lower-case hex digits; "" when all three parts are empty.
std::string GenerateFingerprint(std::string_view user_agent, std::string_view accept_language,
                                std::string_view hostname);

// The voucher alphabet: no I, L, O, 0 or 1.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
// n symbols drawn uniformly (no modulo bias); error "generate voucher code: ..."
// when the random source fails.
Result<std::string> GenerateVoucherCode(size_t n);

// RandomHex, RandomCode and GenerateUUID: core/random.hpp.
// SHA-256 of data as 64 lower-case hex digits (how stored tokens are kept).
std::string Sha256Hex(std::string_view data);

// Admin tokens: HS256 JSON Web Tokens {"exp","iat","sub"} valid 24 h.
// An empty secret signs and verifies nothing.
inline constexpr std::chrono::hours kTokenLifetime{24};
Result<std::string> GenerateToken(std::string_view subject, std::string_view secret, const Clock& clock = RealClock());
// Accepts only alg "HS256" with a valid signature (compared in constant
// time); a token whose "exp" is not in the future, or whose "nbf" is, fails
// (no leeway). Returns the claims. Error texts are for logs, not clients.
Result<nlohmann::json> VerifyToken(std::string_view token, std::string_view secret, const Clock& clock = RealClock());

// bcrypt, "$2b$" at cost 10. Refuses passwords with a NUL byte or longer
// than 72 bytes (bcrypt would silently cut them).
inline constexpr int kBcryptCost = 10;
Result<std::string> HashPassword(std::string_view password);
// True only for a 60-character $2a$/$2b$/$2y$ hash that the password
// matches (compared in constant time); false for every malformed input.
bool ComparePassword(std::string_view hash, std::string_view password);

// Equal secrets (device tokens, API keys, a plain configured password), in
// time independent of where they differ and of their lengths; an empty text
// on either side never matches.
bool TokenMatches(std::string_view presented, std::string_view expected);

}  // namespace qv
