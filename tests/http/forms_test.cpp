// Form body parsers: URL-encoded pairs and multipart parts.
#include <gtest/gtest.h>

#include "http/forms.hpp"
#include "support/status_matchers.hpp"

namespace qv {
namespace {

TEST(ParseURLEncoded, Table) {
  struct Case {
    std::string in;
    bool ok;
    // The result is compared whole, so the order of pairs and any repeated keys matter.
    FormValues want;
  } cases[] = {
      {"", true, {}},
      {"a=1&b=two+words", true, {{"a", "1"}, {"b", "two words"}}},
      {"k=%41%2b%26&&flag", true, {{"k", "A+&"}, {"flag", ""}}},
      {"x=1&x=2", true, {{"x", "1"}, {"x", "2"}}},
      {"=v", true, {{"", "v"}}},
      {"bad=%zz", false, {}},
      {"bad%=1", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseURLEncoded(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // FormValue gives the first value of a repeated key, and an empty string for an absent one.
  EXPECT_EQ(FormValue(*ParseURLEncoded("x=1&x=2"), "x"), "1");
  EXPECT_EQ(FormValue(*ParseURLEncoded("x=1"), "y"), "");
}

TEST(MultipartBoundary, Table) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").value_or(""), "abc");
  // The media type matches in any letter case; the boundary may be quoted and may contain a space,
  // and parameters before it are skipped.
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"").value_or(""), "a b");
  EXPECT_FALSE(MultipartBoundary("application/json").ok());
  EXPECT_FALSE(MultipartBoundary("multipart/form-data").ok());
  // A boundary of 71 characters is refused.
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')).ok());
}

TEST(ParseMultipart, PartsAndErrors) {
  // The length argument keeps the embedded NUL; the bytes "\r\n--X" are only a prefix of the real
  // delimiter, so they stay in the data.
  std::string binary("\x00\xFF\r\n--X", 7);  // a body may hold CRLF and dashes
  // Text before the first delimiter is a preamble and is skipped.
  std::string body =
      "preamble\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "hello\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"bg.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      binary + "\r\n--XYZ--\r\n";
  auto parts = ParseMultipart(body, "XYZ");
  ASSERT_OK(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "title");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[0].data, "hello");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "bg.png");
  EXPECT_EQ((*parts)[1].content_type, "image/png");
  EXPECT_EQ((*parts)[1].data, binary);

  struct Bad {
    std::string body;
  } bad[] = {
      {"--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"},
      {"no delimiter at all"},
      {"--XYZ\r\nbroken header line\r\n\r\nv\r\n--XYZ--"},
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseMultipart(b.body, "XYZ").ok()) << b.body;

  std::string many;
  for (int i = 0; i < 5; ++i) many += "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  many += "--B--\r\n";
  // The third argument caps the number of parts: five parts pass a cap of 5 and fail a cap of 4.
  EXPECT_OK(ParseMultipart(many, "B", 5));
  EXPECT_FALSE(ParseMultipart(many, "B", 4).ok());

  Request req;
  req.headers.Add("Content-Type", "multipart/form-data; boundary=XYZ");
  req.body = body;
  // The boundary is taken from the request's Content-Type header.
  EXPECT_OK(ParseMultipartRequest(req));
  // With body_too_large set, the parse fails with this message even though the body itself is
  // intact.
  req.body_too_large = true;
  EXPECT_EQ(ParseMultipartRequest(req).status().message(), "http: request body too large");
}

}  // namespace
}  // namespace qv
