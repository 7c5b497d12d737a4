// The process's one random source: the kernel's generator (getrandom), for
// tokens, codes and identifiers that must not be guessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace qv {

// Fills buf with n bytes of the kernel's generator; false when it failed.
bool RandomBytes(unsigned char* buf, size_t n);
// n random bytes as 2n lower-case hex digits (device and pairing tokens,
// secrets); error "random source failed".
Result<std::string> RandomHex(size_t n_bytes);
// n symbols drawn uniformly from `alphabet` (2 to 256 distinct symbols, no
// modulo bias); error "random source failed".
Result<std::string> RandomCode(std::string_view alphabet, size_t n);
// A whole number drawn uniformly from [0, bound) (no modulo bias); errors
// "empty range" (Invalid) for bound 0, "random source failed".
Result<uint64_t> RandomBelow(uint64_t bound);
// A random version-4 UUID, 36 lower-case characters. The process stops
// rather than hand out a predictable identifier if the random source is
// unusable.
std::string GenerateUUID();

}  // namespace qv
