// The random source; see random.hpp.
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv {

namespace {

// High nibble first: byte 0xA5 gives "a5".
std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 0xF];
  }
  return s;
}

}  // namespace

bool RandomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked; the loop goes on from got, and an EINTR
    // interruption is retried.
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

Result<std::string> RandomHex(size_t n_bytes) {
  std::vector<unsigned char> b(n_bytes);
  // For n_bytes 0 nothing is drawn and the result is "".
  if (n_bytes > 0 && !RandomBytes(b.data(), b.size())) return Status::Error("random source failed");
  std::string out = Hex(b.data(), b.size());
  // The raw bytes are wiped once the hex copy exists.
  explicit_bzero(b.data(), b.size());
  return out;
}

Result<std::string> RandomCode(std::string_view alphabet, size_t n) {
  const size_t size = alphabet.size();
  if (size < 2 || size > 256) return Status::Invalid("random code: alphabet of " + std::to_string(size) + " symbols");
  // For 10 symbols, 256 % 10 is 6, so limit is 250 and each symbol covers exactly 25 byte values;
  // for 256 symbols nothing is redrawn.
  const size_t limit = 256 - (256 % size);  // bytes at or above are redrawn
  std::string code;
  code.reserve(n);
  unsigned char buf[64];
  while (code.size() < n) {
    if (!RandomBytes(buf, sizeof buf)) return Status::Error("random source failed");
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      code += alphabet[b % size];
      // Unused bytes left in the buffer are discarded.
      if (code.size() == n) break;
    }
  }
  explicit_bzero(buf, sizeof buf);
  return code;
}

// For bound 10, UINT64_MAX % 10 is 5, so only the top 5 values are redrawn. For bound 1, only
// UINT64_MAX is redrawn, and the result is always 0.
Result<uint64_t> RandomBelow(uint64_t bound) {
  if (bound == 0) return Status::Invalid("empty range");
  // The largest multiple of bound that fits: draws at or above it are
  // thrown away, so every residue is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v = 0;
    if (!RandomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v)) return Status::Error("random source failed");
    if (v < limit) return v % bound;
  }
}

std::string GenerateUUID() {
  unsigned char b[16];
  if (!RandomBytes(b, sizeof b)) std::abort();
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the variant bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = Hex(b, 16);
  // The 32 hex digits are grouped 8-4-4-4-12, with four dashes: 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

}  // namespace qv
