// Text helpers; see text.hpp.
#include "core/text.hpp"

#include <charconv>
#include <cstdint>

namespace qv {
namespace {

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  // e exists whenever b does. "  ab " gives b=2, e=3 and substr(2, 2) = "ab".
  return s.substr(b, e - b + 1);
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  // If s is shorter than prefix, the result is false. Otherwise only the first prefix.size()
  // characters are compared, so "Content-Type" starts with "content".
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    // Each round skips space from i and then takes the run up to the next space. " a  bc" gives
    // "a" and "bc"; an empty or all-space s gives no fields.
    size_t b = s.find_first_not_of(kSpace, i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(kSpace, b);
    if (e == std::string_view::npos) e = s.size();
    out.emplace_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // The loop ends once i passes the last "\n", so a final "\n" adds no empty line. "a\n\nb\n"
  // gives "a", "" and "b"; an empty s gives none.
  while (i < s.size()) {
    size_t nl = s.find('\n', i);
    if (nl == std::string_view::npos) nl = s.size();
    out.emplace_back(s.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

size_t DecodeUTF8(std::string_view s, size_t i, char32_t* rune) {
  // b(0) relies on the precondition i < s.size(). Bytes after it are read only after the length
  // check below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  char32_t r;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07u;
  } else {
    // 0x80-0xC1 (continuations and lead bytes of overlong two-byte forms) and 0xF5-0xFF (past
    // U+10FFFF) start no valid sequence.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds 6 bits. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b(k) & 0x3Fu);
  }
  // E0 80 80 decodes to 0 (< 0x800, overlong) and ED A0 80 to 0xD800 (a surrogate); both return 0.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

namespace {

bool Invisible(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  // Nibbles are written from the most significant end: v=0x1B with 2 digits gives "1b".
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeUTF8(s, i, &r);
    if (n == 0) {
      // Only the one bad byte is escaped, and scanning resumes at the next byte, so valid
      // characters after it still print as they are.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Only controls without a named escape reach here. ESC (0x1B) becomes "\x1b".
        if (r < 0x20 || r == 0x7F) {
          AppendHex(out, "\\x", static_cast<uint32_t>(r), 2);
        } else if (Invisible(r)) {
          AppendHex(out, "\\u", static_cast<uint32_t>(r), 4);
        } else {
          // This copies the original bytes of the sequence rather than re-encoding r.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view text, PlusSign plus) {
  // Only one '+' is removed, and from_chars accepts '-' but not '+'. So "+-5" reads -5, while
  // "++5" and "-+5" fail.
  if (plus == PlusSign::kAllowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v);
  // A failed ec covers no digits and out-of-range values. ptr != end rejects trailing characters
  // such as "12a".
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

}  // namespace qv
