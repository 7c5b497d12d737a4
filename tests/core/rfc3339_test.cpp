// RFC 3339 texts from clients: the offset sent is kept ("Z" as +00:00), and
// texts without a zone or with a blank for the "T" are refused.
#include <gtest/gtest.h>

#include "core/time.hpp"

namespace qv {
namespace {

TEST(Rfc3339, ParsesKeepingTheOffset) {
  struct Case {
    const char* text;
    const char* stored;  // "" = refused
    int64_t unix;
  } cases[] = {
      {"2026-01-31T23:59:59+08:00", "2026-01-31 23:59:59+08:00", 1769875199},
      {"2026-06-30T23:59:59Z", "2026-06-30 23:59:59+00:00", 1782863999},
      {"2026-06-30T23:59:59.25-03:30", "2026-06-30 23:59:59.25-03:30", 1782876599},
      {"2026-06-30T23:59:59", "", 0},
      {"2026-06-30 23:59:59Z", "", 0},
      {"2026-06-30T23:59Z", "", 0},
      {"2026-06-30", "", 0},
      {"", "", 0},
      {"2026-13-01T00:00:00Z", "", 0},
      {"2026-06-30T23:59:59+24:00", "", 0},
      {"2026-06-30T23:59:59ZZ", "", 0},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRfc3339(c.text);
    if (*c.stored == '\0') {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->StoredText(), c.stored) << c.text;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
  }
}

}  // namespace
}  // namespace qv
