// The settings route's rules at their edges: each key with a value it takes
// and values it refuses, with the exact sentence of the refusal.
#include "admin/settings_validators.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv {
namespace {

// Verdict sends one key/value pair through ValidateSettings alone and returns an empty string on
// success or the refusal's message otherwise, so each table row needs only a single string
// comparison.
std::string Verdict(const std::string& key, const std::string& value) {
  Status s = ValidateSettings({{key, value}});
  if (s.ok()) return "";
  // Every refusal must carry Code::kInvalid; another code is reported as its own failure, but the
  // message is still returned so the row's sentence comparison also runs.
  EXPECT_TRUE(s.Is(Code::kInvalid)) << s.message();
  return s.message();
}

TEST(SettingsValidators, EachKeyAtItsEdges) {
  // Reused refusal sentences: each failing row of a key expects the same wording, so a change to a
  // sentence in the validators needs only one edit here.
  const std::string kFree = "Free minutes must be a whole number from 0 (the default, 10 minutes) to 1440 (one day).";
  const std::string kDown =
      "Total download must be a whole number of kbit/s from 0 (the default, 100 Mbit/s) to 10000000.";
  const std::string kUserUp = "Per customer upload must be a whole number of kbit/s from 0 (the default) to 10000000.";
  const std::string kPage =
      "Page after login must be empty or a full address beginning with http:// or https:// "
      "(for example https://www.google.com).";
  const std::string kChannel = "Channel must be a whole number from 0 (automatic) to 196.";
  const std::string kName = "Portal name must be 1 to 64 characters on one line.";
  // A row of the table: an empty want means the value must be accepted, anything else is the exact
  // refusal sentence.
  struct Case {
    std::string key, value, want;
  };
  // Rows probe both ends of each range and the first value past them. For example,
  // free_time_minutes accepts 1440 but refuses 1441, takes a leading "+" ("+30") but not a
  // trailing space ("10 "), and refuses "99999999999", which exceeds int32. Redirect rows refuse a
  // scheme with no host, spaces, quotes, CR/LF and a 2058-byte address; portal_name refuses an
  // invalid UTF-8 byte.
  const Case cases[] = {
      {"free_time_minutes", "1", ""},
      {"free_time_minutes", "1440", ""},
      {"free_time_minutes", "+30", ""},
      {"free_time_minutes", "0", ""},  // the default, 10 minutes
      {"free_time_minutes", "-10", kFree},
      {"free_time_minutes", "1441", kFree},
      {"free_time_minutes", "", kFree},
      {"free_time_minutes", "10 ", kFree},
      {"free_time_minutes", "99999999999", kFree},
      {"free_time_enabled", "true", ""},
      {"free_time_enabled", "yes", "Offer free minutes must be \"true\" or \"false\"."},

      {"global_down_kbps", "0", ""},
      {"global_down_kbps", "10000000", ""},
      {"global_down_kbps", "10000001", kDown},
      {"global_down_kbps", "-1", kDown},
      {"global_down_kbps", "1.5", kDown},
      {"global_up_kbps", "-5",
       "Total upload must be a whole number of kbit/s from 0 (the default, 100 Mbit/s) to 10000000."},
      {"default_user_down_kbps", "abc",
       "Per customer download must be a whole number of kbit/s from 0 (the default) to 10000000."},
      {"default_user_up_kbps", "512", ""},
      {"default_user_up_kbps", "-512", kUserUp},

      {"wifi_channel", "0", ""},
      {"wifi_channel", "11", ""},
      {"wifi_channel", "196", ""},
      {"wifi_channel", "197", kChannel},
      {"wifi_channel", "-1", kChannel},

      {"portal_redirect_url", "", ""},
      {"portal_redirect_url", "https://www.google.com", ""},
      {"portal_redirect_url", "HTTP://example.com:8080/welcome?a=1#top", ""},
      {"portal_redirect_url", "http://[2001:db8::1]/", ""},
      {"portal_redirect_url", "www.google.com", kPage},
      {"portal_redirect_url", "https://", kPage},
      {"portal_redirect_url", "https:///path", kPage},
      {"portal_redirect_url", "javascript:alert(1)", kPage},
      {"portal_redirect_url", "ftp://files.example", kPage},
      {"portal_redirect_url", "https://example.com/a b", kPage},
      {"portal_redirect_url", "https://example.com/\"><script>", kPage},
      {"portal_redirect_url", "https://example.com/\r\nSet-Cookie: x", kPage},
      {"portal_redirect_url", "https://" + std::string(2050, 'a'), kPage},

      {"portal_name", "Juan's WiFi", ""},
      {"portal_name", std::string(64, 'x'), ""},
      {"portal_name", "Caf\xC3\xA9 Piso", ""},
      {"portal_name", "", kName},
      {"portal_name", std::string(65, 'x'), kName},
      {"portal_name", "two\nlines", kName},
      {"portal_name", "bad\xFF", kName},
      {"portal_announcement", "Welcome!\nCoins only.", ""},
      {"portal_announcement", std::string(1001, 'a'), "Announcement must be at most 1000 characters of text."},
      {"portal_announcement", "nul\x01", "Announcement must be at most 1000 characters of text."},

      {"billing_mode", "time", ""},
      {"billing_mode", "data", ""},
      {"billing_mode", "Time", "Billing must be \"time\" or \"data\"."},
      {"anti_hotspot", "1", ""},
      {"anti_hotspot", "false", ""},
      {"anti_hotspot", "yes", "Block shared hotspots must be \"true\" or \"false\"."},

      {"ssid", std::string(32, 'a'), ""},
      {"ssid", std::string(33, 'a'), "SSID must be at most 32 characters"},
      {"ssid", "line\nwpa=0", "SSID contains non-printable or non-ASCII character"},

      {"dmzEnabled", "true", ""},
      {"dmzHostIP", "10.0.0.50", ""},
      {"dmzHostIP", "10.0.0.500", "DMZ host must be empty or an IP address."},
      {"machineName", "", "Machine name must be 1 to 64 characters on one line."},

      // A free-form row: any value of a sound size under a plain name.
      {"notes.shop-2", "anything at all", ""},
      {"notes", std::string(4097, 'a'), "The value of notes must be at most 4096 bytes."},
      {"", "x", "Setting names are 1 to 64 letters, digits, \"_\", \"-\" or \".\": \"\" is not one."},
      {"a\nb", "x", "Setting names are 1 to 64 letters, digits, \"_\", \"-\" or \".\": \"a\\nb\" is not one."},
  };
  // Streaming the key and value names the failing row, which the loop would otherwise hide.
  for (const Case& c : cases) EXPECT_EQ(Verdict(c.key, c.value), c.want) << c.key << " = " << c.value;
}

TEST(SettingsValidators, EveryKeyOfTheScreenHasARuleAndTheFirstBreakWins) {
  std::set<std::string> keys;
  // Gathers the key of every declared rule so the loop below can demand that each setting the
  // screen sends has one. Removing any of those thirteen rules fails this test.
  for (const SettingRule& r : SettingRules()) keys.insert(std::string(r.key));
  for (const char* k : {"portal_name", "portal_announcement", "portal_redirect_url", "billing_mode", "ssid",
                        "wifi_channel", "global_down_kbps", "global_up_kbps", "default_user_down_kbps",
                        "default_user_up_kbps", "free_time_minutes", "free_time_enabled", "anti_hotspot"}) {
    EXPECT_TRUE(keys.count(k)) << k;
  }
  // Keys are checked in name order; a good body passes whole.
  EXPECT_EQ(ValidateSettings({{"wifi_channel", "x"}, {"billing_mode", "y"}}).message(),
            "Billing must be \"time\" or \"data\".");
  // Above, both values are bad, yet only the billing_mode sentence comes back, because
  // "billing_mode" sorts before "wifi_channel". Here three valid values together must give ok.
  EXPECT_TRUE(ValidateSettings({{"wifi_channel", "6"}, {"billing_mode", "time"}, {"free_time_minutes", "20"}}).ok());
  int32_t n = 0;
  // ParseSettingInt must accept the whole int32 range, down to its lowest value, -2147483648.
  EXPECT_TRUE(ParseSettingInt("-2147483648", &n));
  EXPECT_EQ(n, INT32_MIN);
  // 2147483648 is INT32_MAX + 1, so it must be refused rather than wrap around. A lone "-" with no
  // digits is refused too.
  EXPECT_FALSE(ParseSettingInt("2147483648", &n));
  EXPECT_FALSE(ParseSettingInt("-", &n));
}

}  // namespace
}  // namespace qv
