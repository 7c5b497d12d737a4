// Stored time texts: the written forms, every accepted input form, and the
// local day of a stored time, in a zone east of UTC (+08:00, no DST).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "core/time.hpp"

namespace qv {
namespace {

// Fixes TZ to a +08:00 zone with no daylight saving so local conversions give the same results on
// any host; tzset makes the C library read TZ again after each change.
class ManilaTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    // had_ tells "TZ was unset" from "TZ was set", so TearDown puts back exactly what it found.
    had_ = old != nullptr;
    // Copied, because the pointer getenv returned may not stay valid once setenv changes the
    // variable.
    if (had_) old_ = old;
    setenv("TZ", "Asia/Manila", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // 2026-06-08 01:30:00 +08:00 == 2026-06-07 17:30:00 UTC
  static SysTime At(int64_t unix_secs, int64_t nanos = 0) {
    // Whole seconds plus nanoseconds cast to SysTime's own duration: At(k, 500000000) is half a
    // second past k.
    return SysTime(std::chrono::seconds(unix_secs)) +
           std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos));
  }
  bool had_ = false;
  std::string old_;
};

// At +08:00 this instant is 01:30 local, so its local day is one later than its UTC day, which
// catches any code that takes the day in UTC.
constexpr int64_t kEarlyMorning = 1780853400;  // 2026-06-07T17:30:00Z

TEST_F(ManilaTime, WrittenFormsCarryTheLocalOffset) {
  Time t = Time::Local(At(kEarlyMorning));
  // The offset comes from the zone at that instant: 8 * 3600 = 28800 seconds.
  EXPECT_EQ(t.offset_secs, 8 * 3600);
  EXPECT_EQ(t.StoredText(), "2026-06-08 01:30:00+08:00");
  EXPECT_EQ(t.Rfc3339(), "2026-06-08T01:30:00+08:00");
  EXPECT_EQ(t.LocalDay(), "2026-06-08");
  EXPECT_EQ(LocalDayOf(t.StoredText()), "2026-06-08");
  EXPECT_EQ(LocalDayText(At(kEarlyMorning)), "2026-06-08");
  EXPECT_EQ(t.Unix(), kEarlyMorning);
}

TEST_F(ManilaTime, FractionsAreTrimmedAndUtcUsesZOnlyInRfc3339) {
  struct Case {
    int64_t nanos;
    const char* stored_suffix;
  } cases[] = {{500000000, "01:30:00.5+08:00"},
               {123456789, "01:30:00.123456789+08:00"},
               {1000, "01:30:00.000001+08:00"},
               {0, "01:30:00+08:00"}};
  for (const auto& c : cases) {
    // substr(11) skips the date and the separator (10 + 1 characters); trailing zeros of the
    // fraction are dropped, so 500000000 ns gives ".5", 1000 ns ".000001" and 0 no dot at all.
    std::string s = Time::Local(At(kEarlyMorning, c.nanos)).StoredText();
    EXPECT_EQ(s.substr(11), c.stored_suffix) << c.nanos;
  }
  // Built directly with offset 0: StoredText writes "+00:00" but Rfc3339 writes "Z".
  Time utc{At(kEarlyMorning, 250000000), 0};
  EXPECT_EQ(utc.StoredText(), "2026-06-07 17:30:00.25+00:00");
  EXPECT_EQ(utc.Rfc3339(), "2026-06-07T17:30:00.25Z");
  // Offset -(5 * 3600 + 30 * 60) = -19800 s: the same instant 5:30 behind UTC, so 17:30 - 5:30 =
  // 12:00.
  Time west{At(kEarlyMorning), -(5 * 3600 + 30 * 60)};
  EXPECT_EQ(west.StoredText(), "2026-06-07 12:00:00-05:30");
}

// Parse takes a blank or 'T', optional seconds and fraction, and an optional offset; without one,
// or with a trailing Z, the local zone's 28800 is used. A date alone is local midnight, 5400 s (1
// h 30 min) before kEarlyMorning.
TEST_F(ManilaTime, ParseAcceptsEveryStoredForm) {
  struct Case {
    const char* text;
    int64_t unix_secs;
    int32_t offset;
  } cases[] = {
      {"2026-06-08 01:30:00+08:00", kEarlyMorning, 28800},
      {"2026-06-08T01:30:00+08:00", kEarlyMorning, 28800},
      {"2026-06-07 17:30:00+00:00", kEarlyMorning, 0},
      {"2026-06-07 12:00:00-05:30", kEarlyMorning, -19800},
      {"2026-06-08 01:30:00.5+08:00", kEarlyMorning, 28800},
      {"2026-06-08 01:30:00", kEarlyMorning, 28800},  // no offset: local zone
      {"2026-06-08T01:30:00", kEarlyMorning, 28800},
      {"2026-06-08 01:30:00.75", kEarlyMorning, 28800},
      {"2026-06-08 01:30", kEarlyMorning, 28800},
      {"2026-06-08T01:30", kEarlyMorning, 28800},
      {"2026-06-08T01:30:00Z", kEarlyMorning, 28800},  // trailing Z ignored
      {"2026-06-08", kEarlyMorning - 5400, 28800},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->Unix(), c.unix_secs) << c.text;
    EXPECT_EQ(t->offset_secs, c.offset) << c.text;
  }
  // All nine fraction digits survive the round trip through Parse and StoredText.
  auto frac = Time::Parse("2026-06-08 01:30:00.123456789+08:00");
  ASSERT_TRUE(frac);
  EXPECT_EQ(frac->StoredText(), "2026-06-08 01:30:00.123456789+08:00");
}

TEST_F(ManilaTime, ParseRejectsWhatIsNotATime) {
  // Refused: impossible months, days and hours, a wrong separator, an offset without two-digit
  // hours and minutes, a blank before the offset, slashes, and a dot with no digits after it.
  for (const char* bad :
       {"", "yesterday", "2026-13-01", "2026-02-30", "2026-06-08 25:00:00", "2026-06-08X01:30", "2026-06-08 01:30:00+8",
        "2026-06-08 01:30:00 +08:00", "2026/06/08", "2026-06-08 01:30:00."}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
}

TEST_F(ManilaTime, ZeroTimeRoundTripsThroughItsText) {
  // A default Time is year one at +00:00, and parsing its stored text gives back a Time that
  // IsZero, so a stored zero stays zero.
  Time zero;
  EXPECT_EQ(zero.StoredText(), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
  auto back = Time::Parse(zero.StoredText());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsZero());
}

TEST_F(ManilaTime, StoredTextRoundTripsAndOrders) {
  Time a = Time::Local(At(kEarlyMorning, 1));
  Time b = Time::Local(At(kEarlyMorning + 1));
  auto pa = Time::Parse(a.StoredText());
  ASSERT_TRUE(pa);
  // Equality needs a's single nanosecond to survive StoredText and Parse; b is one second later,
  // so the order is checked across the fraction.
  EXPECT_EQ(*pa, a);
  EXPECT_LT(a, b);
}

// RFC 3339 as other systems send it: "Z" is UTC (never the local zone), and
// the program's own stored forms are not RFC 3339.
TEST_F(ManilaTime, Rfc3339IsStrict) {
  // Unlike Parse, ParseRfc3339 needs 'T', seconds and an offset with a colon, takes 't' and 'z' in
  // lower case, refuses a dot without digits and anything after the offset, and reads Z as UTC
  // whatever TZ is; -1 marks refusal, since every accepted instant here is positive.
  struct Case {
    const char* text;
    int64_t unix_secs;  // -1: refused
  } cases[] = {
      {"2026-06-07T17:30:00Z", kEarlyMorning},
      {"2026-06-07t17:30:00z", kEarlyMorning},
      {"2026-06-08T01:30:00+08:00", kEarlyMorning},
      {"2026-06-07T12:30:00.25-05:00", kEarlyMorning},
      {"2026-06-08 01:30:00+08:00", -1},  // the stored form
      {"2026-06-08T01:30:00", -1},        // no offset
      {"2026-06-08T01:30Z", -1},          // no seconds
      {"2026-06-08", -1},
      {"2026-02-30T00:00:00Z", -1},
      {"2026-06-08T01:30:00.Z", -1},
      {"2026-06-08T01:30:00+0800", -1},
      {"2026-06-08T01:30:00Zjunk", -1},
      {"", -1},
      {"tomorrow", -1},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    if (c.unix_secs < 0) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(t->Unix(), c.unix_secs) << c.text;
    }
  }
}

TEST(AddToDate, CarriesOverflowLikeACalendar) {
  struct Case {
    const char* from;
    int years, months, days;
    const char* want;
  } cases[] = {
      {"2026-06-08", 0, 0, -7, "2026-06-01"}, {"2026-01-03", 0, 0, -7, "2025-12-27"},
      {"2024-03-05", 0, 0, -7, "2024-02-27"}, {"2026-03-31", 0, -1, 0, "2026-03-03"},  // 31 February runs into March
      {"2024-03-31", 0, -1, 0, "2024-03-02"},                                          // leap year
      {"2026-01-15", 0, -1, 0, "2025-12-15"}, {"2026-12-31", 0, -1, 0, "2026-12-01"},  // 31 November
      {"2024-02-29", -1, 0, 0, "2023-03-01"}, {"2026-12-31", -1, 0, 0, "2025-12-31"},
      {"2026-06-08", 0, 0, 0, "2026-06-08"},
  };
  for (const auto& c : cases) {
    // Fields are added, then a day past the month's end runs into the next month: day 31 in a
    // 28-day month gives day 3, in a 29-day month day 2, and a year back from day 29 of a leap
    // February gives day 1 of the following month.
    EXPECT_EQ(AddToDate(c.from, c.years, c.months, c.days).value_or("none"), c.want) << c.from;
  }
  // Only zero-padded YYYY-MM-DD naming a real day is taken, with nothing after it.
  for (const char* bad : {"2026-6-8", "2026-02-30", "20260608", "2026-06-08 ", ""}) {
    EXPECT_FALSE(AddToDate(bad, 0, 0, 1).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qv
