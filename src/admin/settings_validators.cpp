// The settings route's rules; see settings_validators.hpp.
#include "admin/settings_validators.hpp"

#include <array>

#include "admin/network_validators.hpp"
#include "core/text.hpp"

namespace qv {
namespace {

// Bandwidth in kbit/s: 0 is the built-in default; 10 Gbit/s is beyond any
// link this machine shapes.
constexpr int32_t kMaxKbps = 10'000'000;

// Both bounds are inclusive, and the text must pass ParseSettingInt, so "+5", "-0" and "007" are
// whole numbers while "5.0", " 5" and "" are not.
bool IntIn(std::string_view v, int32_t lo, int32_t hi) {
  int32_t n = 0;
  return ParseSettingInt(v, &n) && n >= lo && n <= hi;
}

// Valid UTF-8 of at most `max` characters, none of them a control
// character (tab and line breaks only where `lines` allows them).
bool PlainText(std::string_view v, size_t max, bool lines) {
  // count is in characters, not bytes: "ñ" is two bytes but one character, so 64 of them (128
  // bytes) still meet a limit of 64.
  size_t count = 0;
  for (size_t i = 0; i < v.size(); ++count) {
    char32_t c = 0;
    size_t n = DecodeUTF8(v, i, &c);
    // DecodeUTF8 returning 0 refuses the whole value, so malformed UTF-8 anywhere fails, even past
    // the length limit.
    if (n == 0) return false;
    const bool line_break = c == '\n' || c == '\r' || c == '\t';
    // Refused: C0 controls below 0x20 (tab, CR and LF pass only when lines is set), DEL and the C1
    // controls 0x7f to 0x9f.
    if ((c < 0x20 && !(lines && line_break)) || (c >= 0x7f && c < 0xa0)) return false;
    i += n;
  }
  return count <= max;
}

// Exact lowercase spelling only: "TRUE" or "True" is refused by Flag; OnOff also takes "1" and
// "0".
bool Flag(std::string_view v) { return v == "true" || v == "false"; }
bool OnOff(std::string_view v) { return Flag(v) || v == "1" || v == "0"; }

// An absolute http:// or https:// address with a host, without blanks or
// control characters: what a browser can be sent to.
bool WebAddress(std::string_view v) {
  // An empty value is accepted so the operator can clear the address.
  if (v.empty()) return true;
  if (v.size() > 2048) return false;
  std::string_view rest;
  if (StartsWithFold(v, "http://")) {
    rest = v.substr(7);
  } else if (StartsWithFold(v, "https://")) {
    rest = v.substr(8);
  } else {
    return false;
  }
  // The scan covers the whole value, scheme included; bytes of 0x80 and above pass because the
  // comparison is on unsigned char.
  for (char c : v) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>') {
      return false;
    }
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // A "]" marks a bracketed IPv6 host such as "[::1]:80", whose inner colons are not a port, so
  // nothing is cut; the host stays non-empty.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return !host.empty() && host != "." && host.front() != '.' && host.front() != '-';
}

bool Kbps(std::string_view v) { return IntIn(v, 0, kMaxKbps); }

// ValidateSettings checks a key's rules in this order and answers with the first that fails;
// "ssid" has two, so a value over 32 bytes gets the length sentence before the character check
// runs.
const std::array kRules = {
    SettingRule{"anti_hotspot", OnOff, "Block shared hotspots must be \"true\" or \"false\"."},
    SettingRule{"billing_mode", [](std::string_view v) { return v == "time" || v == "data"; },
                "Billing must be \"time\" or \"data\"."},
    SettingRule{"default_user_down_kbps", Kbps,
                "Per customer download must be a whole number of kbit/s from 0 (the default) to 10000000."},
    SettingRule{"default_user_up_kbps", Kbps,
                "Per customer upload must be a whole number of kbit/s from 0 (the default) to 10000000."},
    SettingRule{"dmzEnabled", Flag, "DMZ must be \"true\" or \"false\"."},
    SettingRule{"dmzHostIP", [](std::string_view v) { return ValidateIP(v, "").ok(); },
                "DMZ host must be empty or an IP address."},
    SettingRule{"free_time_enabled", Flag, "Offer free minutes must be \"true\" or \"false\"."},
    SettingRule{"free_time_minutes", [](std::string_view v) { return IntIn(v, 0, 1440); },
                "Free minutes must be a whole number from 0 (the default, 10 minutes) to 1440 (one day)."},
    SettingRule{"global_down_kbps", Kbps,
                "Total download must be a whole number of kbit/s from 0 (the default, 100 Mbit/s) to 10000000."},
    SettingRule{"global_up_kbps", Kbps,
                "Total upload must be a whole number of kbit/s from 0 (the default, 100 Mbit/s) to 10000000."},
    SettingRule{"machineName", [](std::string_view v) { return !v.empty() && PlainText(v, 64, false); },
                "Machine name must be 1 to 64 characters on one line."},
    SettingRule{"portal_announcement", [](std::string_view v) { return PlainText(v, 1000, true); },
                "Announcement must be at most 1000 characters of text."},
    SettingRule{"portal_name", [](std::string_view v) { return !v.empty() && PlainText(v, 64, false); },
                "Portal name must be 1 to 64 characters on one line."},
    SettingRule{"portal_redirect_url", WebAddress,
                "Page after login must be empty or a full address beginning with http:// or https:// "
                "(for example https://www.google.com)."},
    SettingRule{"ssid", [](std::string_view v) { return v.size() <= 32; }, "SSID must be at most 32 characters"},
    SettingRule{"ssid", [](std::string_view v) { return ValidateSSID(v).ok(); },
                "SSID contains non-printable or non-ASCII character"},
    SettingRule{"timezone", [](std::string_view v) { return PlainText(v, 64, false); },
                "Time zone must be at most 64 characters on one line."},
    SettingRule{"wifi_channel", [](std::string_view v) { return IntIn(v, 0, 196); },
                "Channel must be a whole number from 0 (automatic) to 196."},
};

// Only for keys the table does not name; ASCII letters, digits, "_", "-" and "." only, 1 to 64
// bytes.
bool KeyName(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  for (char c : k) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::span<const SettingRule> SettingRules() { return kRules; }

// A lone sign or empty text fails at the next check.
bool ParseSettingInt(std::string_view text, int32_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  // Digits accumulate in 64 bits and stop once past INT32_MAX + 1, so long input cannot overflow;
  // that bound lets "-2147483648" through, while "+2147483648" passes the loop and fails the range
  // check below.
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// std::map iterates keys in sorted order, so with two bad keys the answer names the alphabetically
// first; an empty map succeeds.
Status ValidateSettings(const std::map<std::string, std::string>& updates) {
  for (const auto& [key, value] : updates) {
    bool known = false;
    for (const SettingRule& rule : kRules) {
      if (rule.key != key) continue;
      known = true;
      if (!rule.accepts(value)) return Status::Invalid(std::string(rule.sentence));
    }
    // Any other key is a free-form row: its name must pass KeyName and its value may be at most
    // 4096 bytes.
    if (known) continue;
    if (!KeyName(key)) {
      return Status::Invalid("Setting names are 1 to 64 letters, digits, \"_\", \"-\" or \".\": " + QuoteText(key) +
                             " is not one.");
    }
    if (value.size() > 4096) return Status::Invalid("The value of " + key + " must be at most 4096 bytes.");
  }
  return Status();
}

}  // namespace qv
