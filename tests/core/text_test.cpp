// The shared text helpers: trimming with the default and a given set,
// ASCII case folding that leaves other bytes alone, words and lines, whole
// numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace qv {
namespace {

// The second row shows \v, \f, \r and \n trimmed by the default set but kept with kBlanks; the
// last row shows only ASCII letters change case, so the multibyte bytes stay and only "t" becomes
// "T".
TEST(Text, TrimAndCase) {
  struct Case {
    std::string in;
    std::string trim, trim_blanks, lower, upper;
  };
  const Case cases[] = {
      {"  a b \t", "a b", "a b", "  a b \t", "  A B \t"},
      {"\v\fMiXeD\r\n", "MiXeD", "\v\fMiXeD\r\n", "\v\fmixed\r\n", "\v\fMIXED\r\n"},
      {" \t ", "", "", " \t ", " \t "},
      {"", "", "", "", ""},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in), c.trim) << c.in;
    EXPECT_EQ(Trim(c.in, kBlanks), c.trim_blanks) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  // TrimLeft removes only leading blanks; the trailing one is kept.
  EXPECT_EQ(TrimLeft("  ORDER BY id "), "ORDER BY id ");
}

TEST(Text, FoldedComparisons) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFold("\xC3\xA9", "\xC3\x89"));  // é and É: only ASCII letters fold
  EXPECT_TRUE(StartsWithFold("Bearer abc", "bearer"));
  // A text shorter than the prefix gives false, and an empty prefix matches any text.
  EXPECT_FALSE(StartsWithFold("Bear", "bearer"));
  EXPECT_TRUE(StartsWithFold("x", ""));
}

TEST(Text, FieldsAndLines) {
  using V = std::vector<std::string>;
  // Fields splits on runs of whitespace, so leading, trailing and repeated blanks, tabs and
  // newlines give no empty fields.
  EXPECT_EQ(Fields("  MemTotal:   1000 kB\t\n"), (V{"MemTotal:", "1000", "kB"}));
  EXPECT_EQ(Fields(" \n "), V{});
  // Lines keeps an empty line between two newlines, but one trailing newline only ends the last
  // line: "a\n" gives one line, "\n" one empty line and "" none.
  EXPECT_EQ(Lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(Lines("a\n"), (V{"a"}));
  EXPECT_EQ(Lines("\n"), (V{""}));
  EXPECT_EQ(Lines(""), V{});
}

TEST(Text, QuoteTextEscapesWhatCannotBeSeen) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"eth0", "\"eth0\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"5000-5100", "\"5000-5100\""},
      {"x\ny\tz\r", "\"x\\ny\\tz\\r\""},
      {std::string("nul\0esc\x1b del\x7f", 13), "\"nul\\x00esc\\x1b del\\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},  // printable characters stay
      {"\xC2\x85|\xE2\x80\x8B|\xEF\xBB\xBF", "\"\\u0085|\\u200b|\\ufeff\""},
      {"bad\xff\xC3(", "\"bad\\xff\\xc3(\""},   // not UTF-8: byte by byte
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is not a character
  };
  // The failure message streams the expected text rather than the input, since the input can hold
  // bytes a terminal would act on.
  for (const Case& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.want;
}

// One whole number, all of the text; a '+' only where the caller allows it.
TEST(Text, ParseInt64SignRule) {
  constexpr auto kNone = std::nullopt;
  struct Case {
    std::string_view in;
    // refused_plus is the result of the one-argument call, allowed_plus with PlusSign::kAllowed;
    // an allowed '+' may stand before a '-' ("+-42" gives -42), but never two signs the other way
    // round or doubled. INT64_MIN is accepted although its magnitude is one more than INT64_MAX.
    std::optional<int64_t> refused_plus, allowed_plus;
  } cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"-42", -42, -42},
      {"+42", kNone, 42},
      {"+-42", kNone, -42},
      {"++42", kNone, kNone},
      {"-+42", kNone, kNone},
      {"", kNone, kNone},
      {"+", kNone, kNone},
      {"-", kNone, kNone},
      {" 42", kNone, kNone},
      {"42 ", kNone, kNone},
      {"4x2", kNone, kNone},
      {"1.5", kNone, kNone},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", kNone, kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64(c.in), c.refused_plus) << c.in;
    EXPECT_EQ(ParseInt64(c.in, PlusSign::kAllowed), c.allowed_plus) << c.in;
  }
}

}  // namespace
}  // namespace qv
