// JSON answers and strict decoding of request bodies (the writer's own
// rules are pinned in tests/core/json_text_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "http/json_helpers.hpp"
#include "support/status_matchers.hpp"

namespace qv {
namespace {

// Tests the JSON side of the HTTP layer. WriteJSON and WriteError build JSON answers. HttpStatusOf
// turns a Status's code, or a route's own ErrorAnswer list, into an HTTP status. DecodeJSON fills
// typed fields strictly from a request body and leaves fields it does not see alone. The query and
// path parsers fall back or refuse on malformed text. Body wraps a text as a POST request, and
// every DecodeJSON case is built with it.
Request Body(std::string body) {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

TEST(WriteJSON, SetsTypeStatusAndNewline) {
  // The writer drops a zero fraction, so 5.0 comes out as 5, and every body ends with a newline.
  Response r = WriteJSON(201, json{{"id", 7}, {"price", 5.0}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"id\":7,\"price\":5}\n");
  EXPECT_EQ(WriteError(400, "invalid request body").body, "{\"error\":\"invalid request body\"}\n");
}

TEST(HttpStatusOf, TheCodeAloneChoosesTheStatus) {
  struct Case {
    Status status;
    int want;
  } cases[] = {
      {Status(), 200},
      {Status::Invalid("bad input"), 400},
      {Status::NotFound("device not found"), 404},
      {Status::Conflict("exists"), 409},
      {Status::Refused("session is paused"), 422},
      {Status::Unavailable("switched off"), 503},
      {Status::Error("disk I/O error"), 500},
      // Wrapping keeps the code, whatever the text says.
      {Status::NotFound("record not found").Wrap("load device"), 404},
      {Status::Error("device not found"), 500},
  };
  // The status's message is streamed so that a failing case shows which one it was.
  for (const auto& c : cases) EXPECT_EQ(HttpStatusOf(c.status), c.want) << c.status.message();
  // Given only a Status, WriteError takes its HTTP code from HttpStatusOf and its text from the
  // wrapped message, giving "redeem: voucher expired".
  Response r = WriteError(Status::Refused("voucher expired").Wrap("redeem"));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "{\"error\":\"redeem: voucher expired\"}\n");
}

// A route's own answers come first, by reason before code, in their order;
// what they do not name keeps the code's status, and the text stays the
// status's own.
TEST(HttpStatusOf, ARoutesOwnAnswersComeFirst) {
  static constexpr Reason kExpired{Code::kRefused, "voucher has expired"};
  static constexpr Reason kUsed{Code::kRefused, "voucher already used"};
  // There are two entries for Code::kRefused and the cases expect 401, so the first entry naming a
  // code wins. kExpired is listed before both and takes precedence over them.
  const std::initializer_list<ErrorAnswer> route = {AnswerAs(kExpired, 410), AnswerAs(Code::kRefused, 401),
                                                    AnswerAs(Code::kRefused, 403)};
  struct Case {
    Status status;
    int want;
  } cases[] = {
      {Status(), 200},
      {Status::Of(kExpired).Wrap("redeem"), 410},
      {Status::Of(kUsed), 401},                       // its code's entry, as no entry names it
      {Status::Refused("voucher has expired"), 401},  // the text is not the reason
      {Status::Invalid("bad code"), 400},
      {Status::Error("disk I/O error"), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpStatusOf(c.status, route), c.want) << c.status.message();
  // kAnyFailureIs500 sends every failing code to 500, even those that would be 404 or 422 by
  // default.
  for (const Status& s :
       {Status::Invalid("x"), Status::NotFound("find subscriber: record not found"), Status::Conflict("x"),
        Status::Refused("subscriber not connected"), Status::Unavailable("x"), Status::Error("x")})
    EXPECT_EQ(HttpStatusOf(s, {kAnyFailureIs500}), 500) << s.message();
  // An OK status stays 200 whatever answers the route gives.
  EXPECT_EQ(HttpStatusOf(Status(), {kAnyFailureIs500}), 200);

  // The route answer picks 410 while the body still carries the status's own text.
  Response r = WriteError(Status::Of(kExpired), {AnswerAs(kExpired, 410)});
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, "{\"error\":\"voucher has expired\"}\n");
  // A given sentence replaces the status's text in the body, and the code still picks 404.
  Response own = WriteError(Status::NotFound("no such file"), "The theme could not be saved");
  EXPECT_EQ(own.status, 404);
  EXPECT_EQ(own.body, "{\"error\":\"The theme could not be saved\"}\n");
  // The sentence overload also takes route answers, which override the default 409.
  EXPECT_EQ(WriteError(Status::Conflict("CHECK constraint failed"), "not restored", {kAnyFailureIs500}).status, 500);
}

TEST(DecodeJSON, MatchesKeysWithoutCaseAndIgnoresUnknown) {
  std::string user, pass;
  // Text after the closing brace is accepted, the unknown key "extra" is skipped, and "PASSWORD"
  // and "UserName" match their fields with case folded.
  ASSERT_TRUE(DecodeJSON(Body(R"({"PASSWORD":"s3","UserName":"admin","extra":[1]} trailing)"),
                         {JField("username", &user), JField("password", &pass)})
                  .ok());
  EXPECT_EQ(user, "admin");
  EXPECT_EQ(pass, "s3");
  // An exact match wins over a case-folded one.
  std::string v;
  // "Name" comes first, but the exact key "name" supplies the value "b".
  ASSERT_OK(DecodeJSON(Body(R"({"Name":"a","name":"b"})"), {JField("name", &v)}));
  EXPECT_EQ(v, "b");
}

TEST(DecodeJSON, StrictTypes) {
  struct Case {
    std::string body;
    bool ok;
  };
  // n starts at 99, so a case that leaves the field untouched can be seen.
  auto run_int = [](const std::string& body) {
    int64_t n = 99;
    Status s = DecodeJSON(Body(body), {JField("n", &n)});
    return std::make_pair(s, n);
  };
  // An int64 field takes only integer literals. 5.0 and 1e2 are refused even though their values
  // are whole, and so are strings, booleans, 1e400, and 9223372036854775808, one past the int64
  // maximum.
  Case int_cases[] = {
      {R"({"n":12})", true},    {R"({"n":-12})", true},
      {R"({"n":1.5})", false},  {R"({"n":5.0})", false},
      {R"({"n":1e2})", false},  {R"({"n":"5"})", false},
      {R"({"n":true})", false}, {R"({"n":1e400})", false},
      {R"({"n":null})", true},  {R"({"n":9223372036854775808})", false},
  };
  for (const auto& c : int_cases) EXPECT_EQ(run_int(c.body).first.ok(), c.ok) << c.body;
  EXPECT_EQ(run_int(R"({"n":null})").second, 99);  // null leaves the field alone

  uint32_t u = 0;
  // A uint32 field refuses -1 and 4294967296 (2^32) and accepts its maximum, 4294967295.
  EXPECT_FALSE(DecodeJSON(Body(R"({"u":-1})"), {JField("u", &u)}).ok());
  EXPECT_FALSE(DecodeJSON(Body(R"({"u":4294967296})"), {JField("u", &u)}).ok());
  ASSERT_OK(DecodeJSON(Body(R"({"u":4294967295})"), {JField("u", &u)}));
  EXPECT_EQ(u, 4294967295u);

  double d = 0;
  // A double field accepts an integer literal.
  ASSERT_OK(DecodeJSON(Body(R"({"d":2})"), {JField("d", &d)}));
  EXPECT_EQ(d, 2.0);
  // NaN is not valid JSON and fails the decode.
  EXPECT_FALSE(DecodeJSON(Body(R"({"d":NaN})"), {JField("d", &d)}).ok());

  // With std::optional<bool>, a sent false is told apart from an absent key by has_value.
  std::optional<bool> b;
  ASSERT_OK(DecodeJSON(Body(R"({"b":false})"), {JField("b", &b)}));
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(*b);

  std::vector<std::string> list;
  // One non-string element fails the whole list.
  EXPECT_FALSE(DecodeJSON(Body(R"({"l":["a",2]})"), {JField("l", &list)}).ok());

  Status s = run_int(R"({"n":1.5})").first;
  // The message names the literal, the field and the target type.
  EXPECT_EQ(s.message(), "json: cannot unmarshal number 1.5 into field n of type int64");
}

TEST(DecodeJSON, BodyErrors) {
  std::string v;
  // An empty or whitespace-only body reports "EOF".
  EXPECT_EQ(DecodeJSON(Body(""), {JField("v", &v)}).message(), "EOF");
  EXPECT_EQ(DecodeJSON(Body("  \n"), {JField("v", &v)}).message(), "EOF");
  EXPECT_FALSE(DecodeJSON(Body("{"), {JField("v", &v)}).ok());
  // A top-level array is refused for field decoding, while a top-level null is accepted and leaves
  // the fields alone.
  EXPECT_FALSE(DecodeJSON(Body("[1,2]"), {JField("v", &v)}).ok());
  EXPECT_OK(DecodeJSON(Body("null"), {JField("v", &v)}));
  Request big = Body("");
  big.body_too_large = true;
  // The body_too_large flag gets its own message, whatever the body text is.
  EXPECT_EQ(DecodeJSON(big, {JField("v", &v)}).message(), "http: request body too large");
}

TEST(DecodeJSON, NestingIsBoundedSoTheWriterCannotOverflowTheStack) {
  // depth arrays or objects around 0.
  auto nested = [](size_t depth, bool objects) {
    // nested wraps 0 in depth openers and closers, so depth 2 with objects gives {"k":{"k":0}}.
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += objects ? "{\"k\":" : "[";
    t += "0";
    for (size_t i = 0; i < depth; ++i) t += objects ? "}" : "]";
    return t;
  };
  for (bool objects : {false, true}) {
    // The deepest value accepted is written back and reads back the same.
    auto deepest = ParseJSONText(nested(kMaxJSONDepth, objects));
    ASSERT_OK(deepest);
    auto again = ParseJSONText(jsontext::Write(*deepest));
    ASSERT_OK(again);
    EXPECT_EQ(*again, *deepest);
    auto over = ParseJSONText(nested(kMaxJSONDepth + 1, objects));
    ASSERT_FALSE(over.ok()) << objects;
    EXPECT_EQ(over.status().message(), kJSONTooDeep);
  }
  // A whole body of brackets (once a stack overflow in the writer).
  std::string v;
  // A balanced 200000-deep body and an unclosed run of 200000 '[' both report the depth limit, not
  // a syntax error, so depth is checked before the missing closers are reached.
  EXPECT_EQ(DecodeJSON(Body(nested(200000, false)), {JField("v", &v)}).message(), kJSONTooDeep);
  EXPECT_EQ(DecodeJSON(Body(std::string(200000, '[')), {JField("v", &v)}).message(), kJSONTooDeep);
}

TEST(ParsePagination, Table) {
  struct Case {
    std::string query;
    int64_t page, limit;
  } cases[] = {
      {"", 1, 25},          {"page=-3&limit=500", 1, 25}, {"page=2&limit=10", 2, 10}, {"limit=0", 1, 25},
      {"limit=101", 1, 25}, {"limit=100", 1, 100},        {"page=abc&limit=1", 1, 1}, {"page=3.5", 1, 25},
  };
  for (const auto& c : cases) {
    Request r;
    r.query = c.query;
    Page p = ParsePagination(r);
    EXPECT_EQ(p.page, c.page) << c.query;
    EXPECT_EQ(p.limit, c.limit) << c.query;
  }
}

TEST(QueryInt, WholeNumbersOnlyAbsentOrMalformedIsNothing) {
  struct Case {
    std::string query;
    std::optional<int64_t> want;
  } cases[] = {
      {"limit=7", 7},
      {"limit=-2", -2},
      {"limit=%2B5", 5},
      {"", std::nullopt},
      {"limit=", std::nullopt},
      {"limit=abc", std::nullopt},
      {"limit=3.5", std::nullopt},
      {"limit=99999999999999999999", std::nullopt},
      {"other=4", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    r.query = c.query;
    EXPECT_EQ(QueryInt(r, "limit"), c.want) << c.query;
  }
}

TEST(ParseUintParam, Table) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"12", true, 12},
      {"0", true, 0},
      {"9223372036854775807", true, 9223372036854775807ull},
      {"9223372036854775808", false, 0},
      {"12345678901234567890", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1.5", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1a", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseUintParam(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The value is compared only when both the expectation and the result are ok, so a wrong ok
    // flag reports once.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace qv
