// File serving: the admin application, theme and static folders, with the
// cache headers, conditional requests, ranges and path containment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "http/router.hpp"
#include "http/static_files.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("dist/index.html", "<!doctype html><title>admin</title>");
    dir_.Write("dist/assets/app.js", "console.log(1)");
    dir_.Write("dist/assets/app.css", "body{}");
    dir_.Write("static/logo.PNG", "\x89PNG\r\n\x1a\nrest");
    dir_.Write("static/logo.png", "\x89PNG\r\n\x1a\nrest");
    dir_.Write("static/css/portal.css", "p{}");
    dir_.Write("static/fonts/readme", "plain words");
    dir_.Write("static/sub/index.html", "<html>sub</html>");
    dir_.Write("static/list/b.txt", "b");
    dir_.Write("static/list/a.txt", "a");
    std::string jpg("\xFF\xD8\xFF", 3);
    jpg.append(100, 'j');
    dir_.Write("theme/background.jpg", jpg);
    dir_.Write("theme/holdmusic.mp3", "0123456789abcdefghij");
    dir_.Write("secret.txt", "outside");
    // A fixed modification time for the conditional requests.
    struct utimbuf t {
      1700000000, 1700000000
    };
    utime((dir_ / "theme/holdmusic.mp3").c_str(), &t);

    router_.Prefix({"GET"}, "/admin/", SpaHandler(dir_ / "dist", "/admin/"));
    router_.Prefix({"GET"}, "/theme/", CachedDirHandler(dir_ / "theme", "/theme/", 604800));
    router_.Prefix({"GET"}, "/static/", CachedDirHandler(dir_ / "static", "/static/", 86400));
  }

  Response Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = "GET";
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    return router_.Serve(r);
  }

  test::TempDir dir_;
  Router router_;
};

TEST_F(StaticTest, AdminApplicationFallsBackToItsIndex) {
  struct Case {
    std::string target;
    int status;
    std::string body_start, cache;
  } cases[] = {
      {"/admin/settings/network", 200, "<!doctype html><title>admin", "no-cache"},
      {"/admin/", 200, "<!doctype html><title>admin", "no-cache"},
      {"/admin/assets", 200, "<!doctype html><title>admin", "no-cache"},  // a folder is no file
      {"/admin/assets/app.js", 200, "console.log(1)", "public, max-age=31536000, immutable"},
      {"/admin/assets/app.css", 200, "body{}", "public, max-age=31536000, immutable"},
      {"/admin/index.html", 301, "", ""},
      {"/admin", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.BodyText().substr(0, c.body_start.size()), c.body_start) << c.target;
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache) << c.target;
  }
  EXPECT_EQ(Get("/admin/assets/app.js").headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get("/admin/x").headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticTest, CacheHeadersByEndingEvenOnMisses) {
  struct Case {
    std::string target;
    int status;
    std::string cache, type;
  } cases[] = {
      {"/static/css/portal.css", 200, "public, max-age=31536000, immutable", "text/css; charset=utf-8"},
      {"/static/logo.png", 200, "public, max-age=2592000", "image/png"},
      {"/static/logo.PNG", 200, "public, max-age=86400", "image/png"},  // ending test is case-sensitive
      {"/static/fonts/readme", 200, "public, max-age=86400", "text/plain; charset=utf-8"},
      {"/static/missing.js", 404, "public, max-age=31536000, immutable", ""},
      {"/theme/background.jpg", 200, "public, max-age=2592000", "image/jpeg"},
      {"/theme/holdmusic.mp3", 200, "public, max-age=604800", "audio/mpeg"},
      {"/theme/nothing", 404, "public, max-age=604800", ""},
  };
  for (const auto& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache) << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.target;
    }
  }
  EXPECT_EQ(Get("/static/missing.js").BodyText(), "404 page not found\n");
}

TEST_F(StaticTest, DirectoriesIndexesAndRedirects) {
  EXPECT_EQ(Get("/static/sub/").BodyText(), "<html>sub</html>");
  Response to_slash = Get("/static/sub?x=1");
  EXPECT_EQ(to_slash.status, 301);
  EXPECT_EQ(to_slash.headers.Get("Location"), "sub/?x=1");
  Response no_index = Get("/static/sub/index.html");
  EXPECT_EQ(no_index.status, 301);
  EXPECT_EQ(no_index.headers.Get("Location"), "./");
  Response listing = Get("/static/list/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_LT(listing.BodyText().find("a.txt"), listing.BodyText().find("b.txt"));
  Response file_slash = Get("/static/fonts/readme/");
  EXPECT_EQ(file_slash.status, 301);
  EXPECT_EQ(file_slash.headers.Get("Location"), "../readme");
}

TEST_F(StaticTest, NeverLeavesTheFolder) {
  // Escaped dots and slashes are decoded before the path is cleaned; the
  // result always stays below the folder. (The router already redirects
  // unclean paths; ServeDir must hold on its own too.)
  Request r;
  r.method = "GET";
  for (std::string rel : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2e%2e%2f%2e%2e%2fsecret.txt",
                          "/css/../../secret.txt", "..%5csecret.txt"}) {
    r.path = "/static" + rel;
    Response resp = ServeDir(dir_ / "static", rel, r);
    EXPECT_EQ(resp.status, 404) << rel;
    EXPECT_EQ(resp.BodyText().find("outside"), std::string::npos) << rel;
  }
  r.path = "/static/%00";
  EXPECT_EQ(ServeDir(dir_ / "static", "/%00", r).status, 400);
  // Through the router an unclean path is a redirect to the clean one.
  Response via = Get("/static/%2e%2e/secret.txt");
  EXPECT_EQ(via.status, 301);
  EXPECT_EQ(via.headers.Get("Location"), "/secret.txt");
}

TEST_F(StaticTest, ConditionalRequestsAndRanges) {
  const std::string mtime = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1700000000
  Response full = Get("/theme/holdmusic.mp3");
  EXPECT_EQ(full.headers.Get("Last-Modified"), mtime);
  EXPECT_EQ(full.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(Get("/theme/holdmusic.mp3", {{"If-Modified-Since", mtime}}).status, 304);
  EXPECT_EQ(Get("/theme/holdmusic.mp3", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}).status, 200);
  EXPECT_EQ(Get("/theme/holdmusic.mp3", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}).status, 412);

  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/20"},   {"bytes=10-", 206, "abcdefghij", "bytes 10-19/20"},
      {"bytes=-5", 206, "fghij", "bytes 15-19/20"}, {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=30-40", 416, "", "bytes */20"},       {"bytes=5-2", 416, "", "bytes */20"},
      {"bytes=-0", 416, "", "bytes */20"},          {"bytes=-0,30-", 416, "", "bytes */20"},
      {"bytes=-0,0-1", 206, "01", "bytes 0-1/20"},  {"items=0-1", 416, "", "bytes */20"},
  };
  for (const auto& c : cases) {
    Response r = Get("/theme/holdmusic.mp3", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r.BodyText(), c.body) << c.range;
    }
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
  }
  Response multi = Get("/theme/holdmusic.mp3", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.headers.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.BodyText().find("Content-Range: bytes 5-6/20\r\nContent-Type: audio/mpeg\r\n\r\n56"),
            std::string::npos);
  // If-Range with another date sends the whole file.
  Response stale = Get("/theme/holdmusic.mp3", {{"Range", "bytes=0-3"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.BodyText().size(), 20u);
  Response fresh = Get("/theme/holdmusic.mp3", {{"Range", "bytes=0-3"}, {"If-Range", mtime}});
  EXPECT_EQ(fresh.status, 206);
}

// Every answer sending a file points into one copy of it: a connection
// that reads slowly holds a reference, not a file of its own. A changed
// file is read anew.
TEST_F(StaticTest, AnswersShareOneCopyOfAFile) {
  std::vector<Response> held;
  for (const char* t : {"/admin/assets/app.js", "/admin/assets/app.js", "/admin/assets/app.js"}) held.push_back(Get(t));
  Response part = Get("/admin/assets/app.js", {{"Range", "bytes=2-5"}});
  for (const auto& r : held) {
    ASSERT_EQ(r.slices.size(), 1u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.slices[0].data.get(), held[0].slices[0].data.get());
  }
  ASSERT_EQ(part.slices.size(), 1u);
  EXPECT_EQ(part.slices[0].data.get(), held[0].slices[0].data.get());
  EXPECT_EQ(part.BodyText(), "nsol");

  dir_.Write("dist/assets/app.js", "console.log(22)");
  Response changed = Get("/admin/assets/app.js");
  EXPECT_EQ(changed.BodyText(), "console.log(22)");
  EXPECT_EQ(held[0].BodyText(), "console.log(1)");  // an answer under way keeps what it began
}

// A request's ranges are merged where they overlap or touch; past a few
// separate ones the file goes whole, so no header can make an answer
// larger than the file and its few part heads.
TEST_F(StaticTest, RangesAreMergedAndBounded) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-3,2-5", 206, "012345", "bytes 0-5/20"},
      {"bytes=4-5,0-3", 206, "012345", "bytes 0-5/20"},
      {"bytes=0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0", 206, "0", "bytes 0-0/20"},
      {"bytes=-3,10-", 206, "abcdefghij", "bytes 10-19/20"},
  };
  for (const auto& c : cases) {
    Response r = Get("/theme/holdmusic.mp3", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.BodyText(), c.body) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
  }
  // Eight separate ranges are still parts; nine send the file.
  std::string eight = "bytes=0-0", nine;
  for (int i = 1; i < 8; ++i) eight += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  nine = eight + ",18-18";
  Response parts = Get("/theme/holdmusic.mp3", {{"Range", eight}});
  EXPECT_EQ(parts.status, 206);
  EXPECT_NE(parts.BodyText().find("Content-Range: bytes 14-14/20\r\n"), std::string::npos);
  Response whole = Get("/theme/holdmusic.mp3", {{"Range", nine}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.BodyText(), "0123456789abcdefghij");

  // 1,501 one-byte ranges of a larger file: the answer is the file itself.
  std::string big(110 * 1024, 'x');
  dir_.Write("dist/assets/big.js", big);
  std::string many = "bytes=0-0";
  for (int i = 1; i < 1501; ++i) many += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  Response flood = Get("/admin/assets/big.js", {{"Range", many}});
  EXPECT_EQ(flood.status, 200);
  EXPECT_EQ(flood.BodySize(), big.size());
  EXPECT_EQ(flood.headers.Get("Content-Range"), "");
}

// The build's gzip copy beside a file goes to a client that takes gzip,
// for the whole file; ranges and clients without gzip get the file's own
// bytes. Every answer for such a file says it varies by Accept-Encoding.
TEST_F(StaticTest, GzipCopiesForClientsThatTakeThem) {
  dir_.Write("dist/assets/app.js.gz", "GZ(console.log(1))");
  dir_.Write("dist/index.html.gz", "GZ(index)");
  struct Case {
    std::string target, accept, range;
    int status;
    std::string encoding, body;
  } cases[] = {
      {"/admin/assets/app.js", "", "", 200, "", "console.log(1)"},
      {"/admin/assets/app.js", "gzip", "", 200, "gzip", "GZ(console.log(1))"},
      {"/admin/assets/app.js", "gzip, deflate, br", "", 200, "gzip", "GZ(console.log(1))"},
      {"/admin/assets/app.js", "br;q=1.0, GZIP;q=0.8", "", 200, "gzip", "GZ(console.log(1))"},
      {"/admin/assets/app.js", "x-gzip", "", 200, "gzip", "GZ(console.log(1))"},
      {"/admin/assets/app.js", "*", "", 200, "gzip", "GZ(console.log(1))"},
      {"/admin/assets/app.js", "gzip;q=0", "", 200, "", "console.log(1)"},
      {"/admin/assets/app.js", "*, gzip;q=0.0", "", 200, "", "console.log(1)"},
      {"/admin/assets/app.js", "deflate, identity", "", 200, "", "console.log(1)"},
      {"/admin/assets/app.js", "gzip", "bytes=0-6", 206, "", "console"},       // ranges in the file's own bytes
      {"/admin/settings/network", "gzip", "", 200, "gzip", "GZ(index)"},       // the application's fallback page
      {"/admin/assets/app.js.gz", "gzip", "", 200, "", "GZ(console.log(1))"},  // the copy itself, as a file
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.accept.empty()) h.emplace_back("Accept-Encoding", c.accept);
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    Response r = Get(c.target, h);
    const std::string what = c.target + " [" + c.accept + "] " + c.range;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers.Get("Content-Encoding"), c.encoding) << what;
    EXPECT_EQ(r.BodyText(), c.body) << what;
    EXPECT_EQ(r.headers.Get("Vary"), c.target.ends_with(".gz") ? "" : "Accept-Encoding") << what;
  }
  Response js = Get("/admin/assets/app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(js.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  // A revalidation says it varies too.
  Response again = Get("/admin/assets/app.js",
                       {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", js.headers.Get("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.headers.Get("Vary"), "Accept-Encoding");
  // A file without a copy answers as before.
  Response css = Get("/admin/assets/app.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(css.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(css.headers.Get("Vary"), "");

  // A copy older than its file (the file changed after the build) is not used.
  struct utimbuf old {
    1600000000, 1600000000
  };
  utime((dir_ / "dist/assets/app.js.gz").c_str(), &old);
  Response stale = Get("/admin/assets/app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(stale.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(stale.BodyText(), "console.log(1)");
}

// Through the real server: the shared copy, the gzip copy and a multi-range
// answer arrive whole, with lengths that match what is sent.
TEST_F(StaticTest, SentOverLoopback) {
  std::string script(300 * 1024, 'a');
  for (size_t i = 0; i < script.size(); i += 97) script[i] = static_cast<char>('0' + i % 10);
  dir_.Write("dist/assets/big.js", script);
  dir_.Write("dist/assets/big.js.gz", std::string(40 * 1024, 'z'));
  test::LoopbackServer server;
  server.router().Prefix({"GET", "HEAD"}, "/admin/", SpaHandler(dir_ / "dist", "/admin/"));
  ASSERT_TRUE(server.Start().ok());

  test::HttpAnswer plain = test::HttpRequest(server.Port(), "GET", "/admin/assets/big.js");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, script);
  EXPECT_EQ(plain.Header("Content-Length"), std::to_string(script.size()));
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");

  test::HttpAnswer packed =
      test::HttpRequest(server.Port(), "GET", "/admin/assets/big.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.body, std::string(40 * 1024, 'z'));
  EXPECT_EQ(packed.Header("Content-Length"), std::to_string(40 * 1024));

  test::HttpAnswer head =
      test::HttpRequest(server.Port(), "HEAD", "/admin/assets/big.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(40 * 1024));
  EXPECT_EQ(head.body, "");

  test::HttpAnswer parts = test::HttpRequest(server.Port(), "GET", "/admin/assets/big.js",
                                             {{"Range", "bytes=0-9,200000-200009"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(parts.status, 206);
  EXPECT_EQ(parts.Header("Content-Encoding"), "");
  EXPECT_EQ(parts.Header("Content-Length"), std::to_string(parts.body.size()));
  EXPECT_NE(parts.body.find("\r\n\r\n" + script.substr(200000, 10) + "\r\n--"), std::string::npos);
}

}  // namespace
}  // namespace qv
