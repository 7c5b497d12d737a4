// The one JSON writer: numbers, escapes, the UTF-8 rule and the layout,
// pinned in one table and checked to be the same for json and ordered_json.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json_text.hpp"

namespace qv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Builds a std::string from a literal that ends at its first zero byte, so the byte-escaped cases
// compare as std::string with Write's output; a case that needs an embedded zero uses the
// two-argument constructor instead, as the control-byte case does.
std::string Str(const char* bytes) { return std::string(bytes); }

// Every case is written through both nlohmann::json and ordered_json, so the two types cannot
// drift apart in number format, escaping or UTF-8 repair.
TEST(JsonText, OneRuleForEveryValue) {
  struct Case {
    const char* name;
    // A json rather than a plain literal, so each entry goes through json's own constructors and
    // keeps the type they pick: 5.0 stays a float, -42 a signed integer and the uint64_t maximum
    // an unsigned one, each taking its own number path in Write.
    json value;
    std::string want;
  };
  // The number rows pin the switch points: 1e20 is printed in full but 1e21 in exponent form, and
  // 0.000001 is fixed but 1e-7 is exponent form with a two-digit exponent; NaN and infinity have
  // no JSON form and become null. The UTF-8 rows show that every byte that cannot belong to a
  // valid sequence is replaced on its own, so the three-byte surrogate gives three replacements
  // and the overlong pair gives two.
  const Case cases[] = {
      // Numbers.
      {"whole double", 5.0, "5"},
      {"negative whole double", -3.0, "-3"},
      {"zero", 0.0, "0"},
      {"fraction", 2.5, "2.5"},
      {"shortest round trip", 0.1, "0.1"},
      {"large whole double", 1e20, "100000000000000000000"},
      {"exponent from 1e21", 1e21, "1e+21"},
      {"fixed down to 1e-6", 0.000001, "0.000001"},
      {"exponent below 1e-6", 1e-7, "1e-07"},
      {"negative integer", static_cast<int64_t>(-42), "-42"},
      {"largest unsigned", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"NaN", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      // Texts.
      {"HTML-significant characters", "<script>&", R"("\u003cscript\u003e\u0026")"},
      {"quote, backslash, newline, tab", "a\"b\\c\n\t", R"("a\"b\\c\n\t")"},
      {"other control byte", std::string("\x01", 1), R"("\u0001")"},
      {"line and paragraph separators", Str("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")"},
      {"valid two-byte sequence kept", Str("caf\xC3\xA9"), Str("\"caf\xC3\xA9\"")},
      {"four-byte sequence kept", Str("\xF0\x9F\x98\x80"), Str("\"\xF0\x9F\x98\x80\"")},
      {"lone invalid byte", Str("bad\xFFz"), Str("\"bad\xEF\xBF\xBDz\"")},
      {"truncated sequence", Str("\xC3"), Str("\"\xEF\xBF\xBD\"")},
      {"overlong form", Str("\xC0\xAF"), Str("\"\xEF\xBF\xBD\xEF\xBF\xBD\"")},
      {"surrogate, one U+FFFD a byte", Str("\xED\xA0\x80"), Str("\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"")},
      {"above U+10FFFF", Str("\xF4\x90\x80\x80"), Str("\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"")},
      // Containers.
      {"array", json::array({1.0, 2.5, nullptr, true}), "[1,2.5,null,true]"},
      {"empty containers", json{{"a", json::array()}, {"o", json::object()}}, R"({"a":[],"o":{}})"},
      {"invalid UTF-8 in a key", json{{Str("k\xFF"), "v"}}, Str("{\"k\xEF\xBF\xBD\":\"v\"}")},
  };
  // Converting to ordered_json could only change the key order, and every object here with more
  // than one key already lists its keys sorted, so both types must give the same text.
  for (const Case& c : cases) {
    EXPECT_EQ(jsontext::Write(c.value), c.want) << c.name;
    EXPECT_EQ(jsontext::Write(ordered_json(c.value)), c.want) << c.name << " (ordered_json)";
  }
}

TEST(JsonText, LayoutAndKeyOrder) {
  ordered_json cfg = ordered_json::object();
  cfg["machine"] = {{"name", "Piso"}, {"devMode", false}};
  cfg["bandwidth"] = {{"globalDownKbps", 0}};
  cfg["list"] = ordered_json::array({1, 2});
  // With an indent of 2, each member and element sits on its own line, a key is followed by ": ",
  // nesting adds two spaces per level, and no newline follows the closing brace.
  EXPECT_EQ(jsontext::Write(cfg, 2),
            "{\n"
            "  \"machine\": {\n"
            "    \"name\": \"Piso\",\n"
            "    \"devMode\": false\n"
            "  },\n"
            "  \"bandwidth\": {\n"
            "    \"globalDownKbps\": 0\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}");
  // json keeps its keys sorted; the same value as ordered_json keeps them as inserted.
  EXPECT_EQ(jsontext::Write(json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  // A member taken out of the ordered_json keeps its insertion order ("name" before "devMode"),
  // and with no indent given the output is compact, with no blanks after ':' or ','.
  EXPECT_EQ(jsontext::Write(cfg["machine"]), R"({"name":"Piso","devMode":false})");
}

TEST(JsonText, PiecesFollowTheSameRules) {
  std::string out;
  // AppendQuoted and AppendDouble add to the end of a string the caller already holds, using the
  // same escape and number rules as Write, so one output line can be built from pieces.
  jsontext::AppendQuoted(out, Str("<\xFF"));
  out += ' ';
  jsontext::AppendDouble(out, 1e-7);
  EXPECT_EQ(out, Str("\"\\u003c\xEF\xBF\xBD\" 1e-07"));
  // FixUTF8 repairs without quoting or escaping: a lead byte followed by a byte that cannot
  // continue it is replaced by itself alone, and the "(" after it is kept as its own character.
  EXPECT_EQ(jsontext::FixUTF8(Str("ok\xC3(")), Str("ok\xEF\xBF\xBD("));
}

}  // namespace
}  // namespace qv
