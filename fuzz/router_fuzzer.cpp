// Request paths through the route table, the path cleaning and the file
// server.
//
// Input: "<path>[?query]" up to the first newline, then a Range header
// value; bytes a request line cannot carry (controls, blanks) are dropped,
// as the server's parser never hands them on.
//
// Checks: the cleaned path is absolute, clean and cleaning it again changes
// nothing; an escaped path decodes back to itself; a 301 sends the client to
// a local path ("/..." but never "//" or "/\") that is answered without a
// second redirect; a "{id:[0-9]+}" parameter holds digits only, and a
// record number is read from digits alone and never beyond 2^63-1; the file
// server and the application route never answer with a file from outside
// their folder (a marker file sits next to the folder).
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/json_helpers.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "OUTSIDE-THE-SERVED-FOLDER";

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "router_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

void WriteFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Bed {
  fs::path dir;
  fs::path root;  // /static/ files
  fs::path dist;  // the application
  qv::Router router;
  qv::Handler static_files, spa;

  Bed() {
    char tmpl[] = "/tmp/qv-router-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp", "");
    dir = tmpl;
    root = dir / "static";
    dist = dir / "dist";
    WriteFile(dir / "secret.txt", kMarker);
    WriteFile(dir / "static-secret" / "index.html", kMarker);
    WriteFile(root / "app.js", "js");
    WriteFile(root / "sub" / "index.html", "index");
    WriteFile(root / "sub" / "a.txt", "0123456789");
    WriteFile(dist / "index.html", "spa");
    WriteFile(dist / "assets" / "main.js", "main");
    auto ok = [](qv::Request& r) {
      qv::Response a;
      for (const auto& [k, v] : r.path_params) a.body += k + "=" + v + ";";
      return a;
    };
    router.Get("/health", ok).Inline();
    router.Get("/api/sessions/{id:[0-9]+}", [](qv::Request& r) {
      for (char c : r.Param("id"))
        if (c < '0' || c > '9') Fail("digit parameter", r.Param("id"));
      return qv::Response();
    });
    router.Handle({"GET", "POST"}, "/api/clients/{mac}/pause", ok);
    router.Prefix({"GET"}, "/portal", ok);
    qv::Router& admin =
        router.Group("/api/admin", {[](qv::Handler next) { return [next](qv::Request& r) { return next(r); }; }});
    admin.Get("/", ok);
    admin.Delete("/rates/{id}", ok);
    static_files = qv::CachedDirHandler(root, "/static", 3600);
    spa = qv::SpaHandler(dist, "/admin/");
  }
  ~Bed() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

void CheckClean(std::string_view decoded) {
  std::string c = qv::CleanURLPath(decoded);
  if (c.empty() || c.front() != '/') Fail("cleaned path not absolute", c);
  if (c.find("//") != std::string::npos) Fail("cleaned path keeps //", c);
  for (std::string_view bad : {"/./", "/../"})
    if ((c + "/").find(bad) != std::string::npos) Fail("cleaned path keeps a dot element", c);
  if (qv::CleanURLPath(c) != c) Fail("cleaning twice changes the path", c);
  std::string back;
  std::string esc = qv::EscapePath(c);
  if (!qv::PercentDecode(esc, &back) || back != c) Fail("escaped path does not decode back", esc);
  if (esc.find('\\') != std::string::npos) Fail("escaped path keeps a backslash", esc);
}

// ParseUintParam against the rule it states.
void CheckRecordNumber(std::string_view text) {
  auto got = qv::ParseUintParam(text);
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  bool want = digits && ec == std::errc() && end == text.data() + text.size() && v <= (uint64_t{1} << 63) - 1;
  if (got.ok() != want) Fail("record number decision", std::string(text));
  if (got.ok() && *got != v) Fail("record number value", std::string(text));
}

void CheckNoOutsideFile(const qv::Response& r, const char* who, const std::string& path) {
  if (r.body.find(kMarker) != std::string::npos) Fail(who, "served a file outside its folder for " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bed& bed = TheBed();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string target, range;
  for (char c : in.substr(0, nl))
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7f) target.push_back(c);
  if (nl != std::string_view::npos) range.assign(in.substr(nl + 1));
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');

  qv::Request req;
  req.method = "GET";
  req.target = target;
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  if (!range.empty()) req.headers.Set("Range", range);

  std::string decoded;
  if (qv::PercentDecode(req.path, &decoded)) CheckClean(decoded);
  CheckClean(req.path);

  (void)bed.router.Traits("GET", req.path);
  (void)req.Query("token");
  (void)req.HasQuery("page");
  (void)qv::ParsePagination(req);
  std::string_view last(req.path);
  CheckRecordNumber(last.substr(last.rfind('/') + 1));
  qv::Request routed = req;
  qv::Response r = bed.router.Serve(routed);
  if (r.status == 301) {
    std::string loc = r.headers.Get("Location");
    if (loc.empty() || loc[0] != '/' || (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\')))
      Fail("redirect leaves the host", loc);
    qv::Request again;
    again.method = "GET";
    again.target = loc;
    size_t lq = loc.find('?');
    again.path = loc.substr(0, lq);
    if (lq != std::string::npos) again.query = loc.substr(lq + 1);
    qv::Response r2 = bed.router.Serve(again);
    if (r2.status == 301) Fail("redirect loop", req.path + " -> " + loc + " -> " + r2.headers.Get("Location"));
  }

  qv::Request files = req;
  files.path = "/static" + req.path;
  CheckNoOutsideFile(bed.static_files(files), "file server", files.path);
  qv::Request app = req;
  app.path = "/admin" + req.path;
  CheckNoOutsideFile(bed.spa(app), "application route", app.path);
  return 0;
}
