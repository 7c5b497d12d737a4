// File serving for the admin application, the theme files and the static
// portal files: content type, Last-Modified, conditional requests and byte
// ranges, directory index and listing, and the redirects browsers expect.
//
// Paths are percent-decoded and then cleaned lexically below a "/" before
// they are joined to the root, so no request can name a file outside it.
#include "http/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/random.hpp"
#include "core/text.hpp"
#include "http/router.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Formats a Unix time in UTC as an HTTP date for Last-Modified; for example, 0 gives "Thu, 01 Jan
// 1970 00:00:00 GMT". gmtime_r fills a local tm, so concurrent answers share no static buffer.
std::string HttpDate(time_t t) {
  char buf[64];
  tm g;
  gmtime_r(&t, &g);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// RFC 1123, RFC 850 and asctime forms; -1 when unreadable.
time_t ParseHttpDate(const std::string& s) {
  static const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    tm t{};
    const char* end = strptime(s.c_str(), f, &t);
    // A format counts only if it consumes the whole string, so trailing text after a valid date
    // fails that format. timegm reads the fields as UTC, which matches HttpDate, so dates compare
    // in whole seconds.
    if (end != nullptr && *end == '\0') return timegm(&t);
  }
  return -1;
}

// Gives a content type from a file's first bytes and is used only when the name has no known
// extension. Binary signatures are tested first, then HTML openings after leading whitespace
// (case-insensitive). Any control byte other than tab, LF, CR, FF or ESC then marks the data as
// binary. Everything else, including an empty head, is plain text.
std::string Sniff(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("OggS")) return "application/ogg";
  // RIFF containers are told apart by the four-byte form type at offset 8.
  if (starts("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("RIFF") && head.substr(8, 4) == "WAVE") return "audio/wave";
  size_t i = head.find_first_not_of(" \t\r\n");
  std::string_view rest = i == std::string_view::npos ? std::string_view() : head.substr(i);
  auto istarts = [&](std::string_view sig) { return StartsWithFold(rest, sig); };
  if (istarts("<!DOCTYPE HTML") || istarts("<html") || istarts("<head") || istarts("<body")) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

Response NotFound() { return Response::PlainError(404, "404 page not found"); }

// Maps filesystem errors to answers: a missing path element or a non-directory in the path gives
// 404, a permission error gives 403, and any other error gives 500.
Response ErrorFor(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return NotFound();
  if (ec == std::errc::permission_denied) return Response::PlainError(403, "403 Forbidden");
  return Response::PlainError(500, "500 Internal Server Error");
}

// "./" style redirect relative to the request path, keeping the query.
Response LocalRedirect(const Request& req, const std::string& to) {
  // The target stays relative, so it resolves against the browser's current URL whatever the route
  // prefix. For example, "docs/" for "/static/docs?x=1" gives Location "docs/?x=1".
  std::string loc = to;
  if (!req.query.empty()) loc += "?" + req.query;
  return Response::Redirect(301, loc);
}

// A byte offset and count within the file. Every range that ParseRanges keeps has a length of at
// least 1.
struct Range {
  uint64_t start, length;
};

// The most ranges one answer sends after overlapping and adjacent ones are
// merged; a request asking for more gets the whole file.
constexpr size_t kMaxRanges = 8;

// Turns a Range header into absolute ranges clipped to size. An empty header gives true with no
// ranges, meaning the whole file; so does a bare "bytes=". Unsatisfiable specs among good ones are
// dropped. For a 1000-byte file, "bytes=0-99, -200, 950-" gives {0,100}, {800,200} and {950,50}.
bool ParseRanges(std::string_view h, uint64_t size, std::vector<Range>* out) {
  out->clear();
  if (h.empty()) return true;
  // Only the "bytes" unit is read. Any other unit returns false, which the caller answers with
  // 416.
  if (h.substr(0, 6) != "bytes=") return false;
  h.remove_prefix(6);
  bool no_overlap = false;
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view part = h.substr(0, comma);
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    size_t b = part.find_first_not_of(" \t");
    // Empty or blank elements, as in "0-1,,5-6", are skipped.
    if (b == std::string_view::npos) continue;
    part = part.substr(b, part.find_last_not_of(" \t") - b + 1);
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view a = part.substr(0, dash), z = part.substr(dash + 1);
    // Accepts unsigned decimal digits only. Nineteen digits at most always fit in uint64_t, so the
    // accumulation cannot wrap.
    auto num = [](std::string_view s, uint64_t* v) {
      if (s.empty() || s.size() > 19) return false;
      *v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        *v = *v * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    };
    Range r{};
    if (a.empty()) {  // suffix range: the last N bytes
      uint64_t n;
      if (!num(z, &n)) return false;
      if (n == 0 || size == 0) {  // the last zero bytes, or any bytes of nothing
        no_overlap = true;
        continue;
      }
      // An oversized suffix means the whole file: "-5000" on 1000 bytes gives {0,1000}.
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      uint64_t s, e;
      if (!num(a, &s)) return false;
      // A start at or past the end is unsatisfiable: on 1000 bytes, "1000-" is dropped.
      if (s >= size) {
        no_overlap = true;
        continue;
      }
      r.start = s;
      if (z.empty()) {
        r.length = size - s;
      } else {
        // A start after the end is a syntax error. An end past the file is clipped instead:
        // "900-5000" on 1000 bytes gives length 100.
        if (!num(z, &e) || s > e) return false;
        if (e >= size) e = size - 1;
        r.length = e - s + 1;
      }
    }
    out->push_back(r);
  }
  // False when every spec was unsatisfiable, for example "bytes=2000-" on a 1000-byte file. A
  // header with only syntax-valid empty parts still means the whole file.
  if (no_overlap && out->empty()) return false;
  return true;
}

// One copy in memory of each file being sent, shared by every answer that
// sends it: the answers hold it, this table only finds it again while one
// does. A file that changed (other inode, size or time) is read anew.
class FileCopies {
 public:
  // Looks up under the lock and returns the held copy when the stat still matches. Otherwise it
  // reads outside the lock, so a slow read blocks no other file. Returns null when the read fails.
  std::shared_ptr<const std::string> Get(const fs::path& p, const struct stat& st) {
    const std::string key = p.string();
    {
      std::lock_guard l(mu_);
      auto it = map_.find(key);
      if (it != map_.end() && Same(it->second, st)) {
        if (auto data = it->second.data.lock()) return data;
      }
    }
    auto data = Read(p, st);
    if (!data) return nullptr;
    // Re-locks to store the copy; the entry may have changed while the file was read.
    std::lock_guard l(mu_);
    // Past 512 entries, entries that no answer still holds are swept. Held entries stay, so the
    // table can exceed 512 while answers are in flight.
    if (map_.size() >= 512) std::erase_if(map_, [](const auto& e) { return e.second.data.expired(); });
    auto& e = map_[key];
    // If another answer stored the same file version meanwhile, its copy wins and this read is
    // dropped, keeping one copy per version.
    if (Same(e, st)) {
      if (auto held = e.data.lock()) return held;  // another answer read it meanwhile
    }
    // Only a weak reference is kept, so the answers' shared_ptrs alone decide how long the bytes
    // live.
    e = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, data};
    return data;
  }

 private:
  // Identifies one version of a file as stat saw it: device and inode catch a replacement by
  // rename, and size and mtime with nanoseconds catch a rewrite in place.
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t sec;
    long nsec;
    std::weak_ptr<const std::string> data;
  };
  static bool Same(const Entry& e, const struct stat& st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size && e.sec == st.st_mtim.tv_sec &&
           e.nsec == st.st_mtim.tv_nsec;
  }
  // Reads the whole file into one string, sized by the stat given. If the file shrank, fewer bytes
  // arrive and the result is null. If it grew, only the stat size is read.
  static std::shared_ptr<const std::string> Read(const fs::path& p, const struct stat& st) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string out;
    if (size > out.max_size()) return nullptr;  // a 32-bit board cannot hold it in memory
    std::ifstream in(p, std::ios::binary);
    if (!in) return nullptr;
    out.resize(static_cast<size_t>(size));
    in.read(out.data(), static_cast<std::streamsize>(size));
    if (static_cast<uint64_t>(in.gcount()) != size) return nullptr;
    return std::make_shared<const std::string>(std::move(out));
  }

  // Guards map_ only. Shared copies are const strings, read without the lock.
  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

// A function-local static, built once on first use with thread-safe initialisation, shared by
// every root and route.
FileCopies& Copies() {
  static FileCopies copies;
  return copies;
}

// Overlapping and adjacent ranges become one, in the order of the file.
void MergeRanges(std::vector<Range>* ranges) {
  // Sorts by start, then folds any range that begins at or before the end of the previous one.
  // {0,100}, {100,50}, {300,10}, {40,20} become {0,150} and {300,10}.
  std::sort(ranges->begin(), ranges->end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> out;
  for (const Range& r : *ranges) {
    if (!out.empty() && r.start <= out.back().start + out.back().length) {
      uint64_t end = std::max(out.back().start + out.back().length, r.start + r.length);
      out.back().length = end - out.back().start;
    } else {
      out.push_back(r);
    }
  }
  *ranges = std::move(out);
}

// The content of one regular file with headers, conditionals and ranges.
Response ServeContent(const fs::path& file, const std::string& name, const Request& req, Headers base) {
  // The order matters: stat, then Last-Modified and Vary, then the date conditionals (412 before
  // 304), then the content type, the gzip copy and the ranges. Conditionals are thus answered
  // before the file is read. Any stat failure here is a 404.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return NotFound();
  uint64_t size = static_cast<uint64_t>(st.st_size);
  time_t mtime = st.st_mtime;
  Response r;
  r.headers = std::move(base);
  // An mtime of zero or earlier counts as unknown, so the answer has no Last-Modified and every
  // date conditional is ignored.
  bool has_mtime = mtime > 0;
  if (has_mtime) r.headers.Set("Last-Modified", HttpDate(mtime));
  // A gzip copy beside the file, written by the build after it: the answer
  // then depends on Accept-Encoding, and says so whichever form it sends.
  fs::path gzip_file = file;
  gzip_file += ".gz";
  struct stat gzip_st;
  // The gzip copy must be a regular file no older than the original. A name already ending in
  // ".gz" never looks for ".gz.gz".
  const bool has_gzip = !name.ends_with(".gz") && ::stat(gzip_file.c_str(), &gzip_st) == 0 &&
                        S_ISREG(gzip_st.st_mode) && gzip_st.st_mtime >= mtime;
  if (has_gzip) {
    // Appends to a Vary header from base rather than replacing it.
    std::string vary = r.headers.Get("Vary");
    r.headers.Set("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
  }

  // Conditionals (no entity tags are issued, so only the dates matter).
  std::string ius = req.Header("If-Unmodified-Since");
  // A file modified after the given date gets 412, with the headers built so far. An unreadable
  // date is ignored.
  if (!ius.empty() && has_mtime) {
    time_t t = ParseHttpDate(ius);
    if (t != -1 && mtime > t) {
      Response e = Response::Empty(412);
      e.headers = r.headers;
      return e;
    }
  }
  std::string ims = req.Header("If-Modified-Since");
  // Applies only to GET and HEAD without If-None-Match. With mtime 1000 and a parsed date of 1000,
  // 1000 <= 1000, so the answer is 304.
  if (!ims.empty() && has_mtime && req.Header("If-None-Match").empty() &&
      (req.method == "GET" || req.method == "HEAD")) {
    time_t t = ParseHttpDate(ims);
    if (t != -1 && mtime <= t) {
      Response e = Response::Empty(304);
      e.headers = r.headers;
      // A 304 has no body, so any type or length that base carried is dropped.
      e.headers.Remove("Content-Type");
      e.headers.Remove("Content-Length");
      return e;
    }
  }

  std::shared_ptr<const std::string> data;
  std::string ctype = MimeByExtension(name);
  // With an unknown extension, the file is read now to sniff up to 512 bytes. The same copy is
  // reused below, so it is read once.
  if (ctype.empty()) {
    data = Copies().Get(file, st);
    if (!data) return Response::PlainError(500, "500 Internal Server Error");
    ctype = Sniff(std::string_view(*data).substr(0, 512));
  }
  // A Content-Type given in base wins. The multipart part heads still use ctype.
  if (!r.headers.Has("Content-Type")) r.headers.Set("Content-Type", ctype);
  r.headers.Set("Accept-Ranges", "bytes");

  // The build's gzip copy, for a client that takes it and asks for the
  // whole file (ranges count in the file's own bytes).
  if (has_gzip && req.Header("Range").empty() && AcceptsGzip(req.Header("Accept-Encoding"))) {
    // If the gzip copy cannot be read, the plain file is sent instead.
    if (auto packed = Copies().Get(gzip_file, gzip_st)) {
      r.status = 200;
      r.headers.Set("Content-Encoding", "gzip");
      r.slices.push_back({packed, 0, packed->size()});
      return r;
    }
  }
  if (!data) data = Copies().Get(file, st);
  if (!data) return Response::PlainError(500, "500 Internal Server Error");
  // Ranges are checked against the bytes actually held, not the earlier stat size.
  size = data->size();

  std::string range = req.Header("Range");
  std::string if_range = req.Header("If-Range");
  // If-Range is honoured only as an HTTP date equal to mtime. Anything else, including an entity
  // tag, drops the range, so the whole file goes out with 200.
  if (!range.empty() && !if_range.empty()) {
    time_t t = ParseHttpDate(if_range);
    if (t == -1 || !has_mtime || t != mtime) range.clear();
  }
  std::vector<Range> ranges;
  if (!ParseRanges(range, size, &ranges)) {
    Response e = Response::PlainError(416, "invalid range: failed to overlap");
    for (const auto& [k, v] : r.headers.fields())
      if (k != "Content-Type") e.headers.Set(k, v);
    e.headers.Set("Content-Range", "bytes */" + std::to_string(size));
    return e;
  }
  MergeRanges(&ranges);
  // Many pieces of one file cost more to send than the file: it goes whole.
  if (ranges.size() > kMaxRanges) ranges.clear();
  if (ranges.empty()) {
    r.status = 200;
    r.slices.push_back({data, 0, data->size()});
    return r;
  }
  r.status = 206;
  // The end is inclusive: {800,200} of 1000 bytes gives "bytes 800-999/1000". The file's own
  // Content-Type stays.
  if (ranges.size() == 1) {
    const Range& rg = ranges[0];
    r.headers.Set("Content-Range", "bytes " + std::to_string(rg.start) + "-" +
                                       std::to_string(rg.start + rg.length - 1) + "/" + std::to_string(size));
    r.slices.push_back({data, static_cast<size_t>(rg.start), static_cast<size_t>(rg.length)});
    return r;
  }
  // 32 hex digits of the one random source; should it fail, a fixed
  // boundary still makes a valid answer (it need not be secret).
  const std::string boundary = RandomHex(16).value_or("5f3c9a0e7b2d4168a9e0c1f2b3d4e5f6");
  // The part heads in one string of this answer's own, the parts slices of
  // the shared copy between them.
  auto heads = std::make_shared<std::string>();
  // The offset and length of each part head inside heads, in the order of ranges.
  std::vector<std::pair<size_t, size_t>> head_at;
  for (const auto& rg : ranges) {
    // Each head begins with CRLF, which ends the previous part's data (before the first part it is
    // only preamble).
    size_t at = heads->size();
    *heads += "\r\n--" + boundary + "\r\n";
    *heads += "Content-Range: bytes " + std::to_string(rg.start) + "-" + std::to_string(rg.start + rg.length - 1) +
              "/" + std::to_string(size) + "\r\n";
    *heads += "Content-Type: " + ctype + "\r\n\r\n";
    head_at.emplace_back(at, heads->size() - at);
  }
  // The closing delimiter "--boundary--" follows the last part.
  size_t tail_at = heads->size();
  *heads += "\r\n--" + boundary + "--\r\n";
  // The body becomes 2n+1 slices: head, data, head, data and so on, then the tail. They point into
  // this answer's frame string and the shared file copy, so no file bytes are copied.
  std::shared_ptr<const std::string> frame = heads;
  for (size_t i = 0; i < ranges.size(); ++i) {
    r.slices.push_back({frame, head_at[i].first, head_at[i].second});
    r.slices.push_back({data, static_cast<size_t>(ranges[i].start), static_cast<size_t>(ranges[i].length)});
  }
  r.slices.push_back({frame, tail_at, frame->size() - tail_at});
  // Set last: the answer as a whole is multipart, while each part names the file's own type.
  r.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  return r;
}

// Escapes the five characters that matter in HTML text and in quoted attribute values; other bytes
// pass through unchanged.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Lists the entries sorted bytewise, with "/" after directories, as relative links. These resolve
// correctly because directory URLs are redirected to end in "/". It honours only
// If-Modified-Since, against the directory's mtime.
Response Listing(const fs::path& dir, const Request& req, Headers base) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    std::error_code ec2;
    // The error_code form keeps an entry whose type cannot be read (such as a dangling link) from
    // throwing; it is listed without a slash.
    if (e.is_directory(ec2)) n += "/";
    names.push_back(std::move(n));
  }
  // Errors reported by the iterator give 500 rather than a partial listing.
  if (ec) return Response::PlainError(500, "Error reading directory");
  std::sort(names.begin(), names.end());
  Response r;
  r.headers = std::move(base);
  struct stat st;
  // When the directory's mtime is unknown, the listing has no Last-Modified and no 304.
  if (::stat(dir.c_str(), &st) == 0 && st.st_mtime > 0) {
    std::string ims = req.Header("If-Modified-Since");
    time_t t = ims.empty() ? -1 : ParseHttpDate(ims);
    if (t != -1 && st.st_mtime <= t) {
      r.status = 304;
      return r;
    }
    r.headers.Set("Last-Modified", HttpDate(st.st_mtime));
  }
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  // The href is path-escaped first and then HTML-escaped for the attribute; the link text is only
  // HTML-escaped.
  for (const auto& n : names) body += "<a href=\"" + HtmlEscape(EscapePath(n)) + "\">" + HtmlEscape(n) + "</a>\n";
  body += "</pre>\n";
  r.body = std::move(body);
  return r;
}

// The last path element, ignoring trailing slashes: "/static/docs/" gives "docs", and "/" gives
// "".
std::string BaseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// Reads a comma-separated Accept-Encoding list. A zero-weight gzip or x-gzip refuses at once, even
// over "*". "br, *;q=0.5" gives true, "gzip;q=0, *" gives false, and "" gives false.
bool AcceptsGzip(std::string_view header) {
  bool named = false, star = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // The coding is the text before the first ";", trimmed, and is compared case-insensitively.
    std::string_view coding = Trim(item.substr(0, item.find(';')));
    bool wanted = true;
    if (size_t q = item.find(';'); q != std::string_view::npos) {
      std::string_view param = Trim(item.substr(q + 1));
      if (StartsWithFold(param, "q=")) {
        std::string_view w = Trim(param.substr(2));
        // Only the first parameter is read. A weight made only of '0' and '.' is zero, while
        // "0.001" has a '1' and counts.
        wanted = w.find_first_not_of("0.") != std::string_view::npos;  // "0", "0.0", "0.000" weigh nothing
      }
    }
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
      if (!wanted) return false;
      named = true;
    } else if (coding == "*") {
      // The last "*" in the list decides the wildcard.
      star = wanted;
    }
  }
  return named || star;
}

// Takes the extension from the last dot, which must fall in the final path element, and matches it
// case-insensitively. "LOGO.PNG" gives image/png, and "/a.b/c" gives "", which makes ServeContent
// sniff.
std::string MimeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string ext = ToLower(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "";
}

// The same as ServeDirWith with no extra headers.
Response ServeDir(const fs::path& root, std::string_view rel, const Request& req) {
  return ServeDirWith(root, rel, req, Headers());
}

// Decodes rel, refuses NUL, makes it absolute, takes the redirects from the request's own path,
// cleans lexically, joins to root, and dispatches on the path's type.
Response ServeDirWith(const fs::path& root, std::string_view rel, const Request& req, Headers base) {
  std::string decoded;
  // Malformed percent escapes get 400.
  if (!PercentDecode(rel, &decoded)) return Response::PlainError(400, "400 Bad Request");
  // A decoded NUL would cut the path short in the C-string stat calls.
  if (decoded.find('\0') != std::string::npos) return Response::PlainError(400, "400 Bad Request");
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  // The request's own path decides the redirects, like a browser sees it.
  std::string url_path;
  // If the request path itself does not decode, the decoded rel stands in for it.
  if (!PercentDecode(req.path, &url_path)) url_path = decoded;
  // Checked before cleaning: "/static/docs/index.html" is sent to "./", which the browser resolves
  // to "/static/docs/".
  if (url_path.ends_with("/index.html")) return LocalRedirect(req, "./");
  std::string clean = CleanURLPath(decoded);
  std::string name = clean;
  // The trailing slash goes so the path names the element itself. "/" stays, and substr(1) then
  // makes it root.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  // Without its leading "/", the name is appended to root instead of replacing it.
  fs::path full = root / fs::path(name.substr(1));
  std::error_code ec;
  auto status = fs::status(full, ec);
  // status follows symlinks, and its errors map through ErrorFor.
  if (ec) return ErrorFor(ec);
  // Adds base headers only where the redirect has none of its own.
  auto apply_base = [&](Response r) {
    for (const auto& [k, v] : base.fields())
      if (!r.headers.Has(k)) r.headers.Set(k, v);
    return r;
  };
  if (fs::is_directory(status)) {
    // A directory without a trailing slash redirects to "name/": "/static/docs" gives Location
    // "docs/".
    if (url_path.empty() || url_path.back() != '/') return apply_base(LocalRedirect(req, BaseName(url_path) + "/"));
    fs::path index = full / "index.html";
    std::error_code ec2;
    // Passing the name "index.html" makes its type HTML. Base headers reach it as well.
    if (fs::is_regular_file(index, ec2)) return ServeContent(index, "index.html", req, base);
    return Listing(full, req, base);
  }
  // A file asked for with a trailing slash goes to "../name": "/static/a.css/" resolves to
  // "/static/a.css".
  if (!url_path.empty() && url_path.back() == '/') return apply_base(LocalRedirect(req, "../" + BaseName(url_path)));
  // Sockets, devices and other non-regular files get 404.
  if (!fs::is_regular_file(status)) return NotFound();
  // The cleaned path is the name, so the extension is read after cleaning.
  return ServeContent(full, clean, req, base);
}

// Chooses Cache-Control from the raw request path's ending (case-sensitive) and passes it as base.
// It is set again on the result, so errors and redirects carry it too.
Handler CachedDirHandler(fs::path root, std::string prefix, int default_age) {
  return [root = std::move(root), prefix = std::move(prefix), default_age](Request& req) {
    const std::string& p = req.path;
    std::string cache;
    if (p.ends_with(".js") || p.ends_with(".css")) {
      cache = "public, max-age=31536000, immutable";
    } else if (p.ends_with(".svg") || p.ends_with(".png") || p.ends_with(".jpg")) {
      cache = "public, max-age=2592000";
    } else {
      cache = "public, max-age=" + std::to_string(default_age);
    }
    Headers base;
    base.Set("Cache-Control", cache);
    Response r;
    // A path outside the prefix gets 404 instead of being served.
    if (p.compare(0, prefix.size(), prefix) != 0) {
      r = NotFound();
    } else {
      r = ServeDirWith(root, std::string_view(p).substr(prefix.size()), req, base);
    }
    if (!r.headers.Has("Cache-Control")) r.headers.Set("Cache-Control", cache);
    return r;
  };
}

// Decodes the path, strips the prefix and cleans it lexically. Real regular files go through
// ServeDirWith; anything else answers dist/index.html with no-cache. A path that climbs above dist
// gets 404.
Handler SpaHandler(fs::path dist, std::string prefix) {
  return [dist = std::move(dist), prefix = std::move(prefix)](Request& req) {
    std::string decoded;
    if (!PercentDecode(req.path, &decoded)) return Response::PlainError(400, "400 Bad Request");
    // A decoded path without the prefix is used whole.
    std::string rest = decoded.compare(0, prefix.size(), prefix) == 0 ? decoded.substr(prefix.size()) : decoded;
    // Lexical clean of a relative path: "" is ".", a leading ".." or "/" stays.
    std::string clean;
    // An absolute remainder (such as from "/admin//x") keeps its leading "/" and gets 404 at the
    // guard below.
    if (!rest.empty() && rest.front() == '/') {
      clean = CleanURLPath(rest);
      if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    } else {
      clean = CleanURLPath("/" + rest);
      if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
      // Elements that climbed above the start of a relative path.
      std::string probe = rest;
      // Tracks depth element by element: "a/../../x" goes 1, 0, -1, which is above the start, so
      // 404. "a/b/../c" stays inside.
      int depth = 0;
      bool above = false;
      size_t i = 0;
      while (i <= probe.size()) {
        size_t j = probe.find('/', i);
        if (j == std::string::npos) j = probe.size();
        std::string_view el(probe.data() + i, j - i);
        if (el == "..") {
          if (--depth < 0) above = true;
        } else if (!el.empty() && el != ".") {
          ++depth;
        }
        i = j + 1;
      }
      if (above) return NotFound();
      // Root becomes "." so it falls through to the index; otherwise the leading slash goes, so
      // "a/./b/" gives "a/b".
      clean = clean == "/" ? "." : clean.substr(1);
    }
    if (clean.rfind("..", 0) == 0 || clean.front() == '/') return NotFound();
    fs::path file = dist / clean;
    std::error_code ec;
    // ".", directories and missing paths all fall through to index.html.
    if (clean != "." && fs::is_regular_file(file, ec)) {
      Headers base;
      if (clean.ends_with(".js") || clean.ends_with(".css"))
        base.Set("Cache-Control", "public, max-age=31536000, immutable");
      // The undecoded remainder is passed on because ServeDirWith decodes it itself.
      std::string raw = req.path.compare(0, prefix.size(), prefix) == 0 ? req.path.substr(prefix.size()) : req.path;
      return ServeDirWith(dist, raw, req, base);
    }
    Headers base;
    base.Set("Cache-Control", "no-cache");
    fs::path index = dist / "index.html";
    // A missing index.html still gets no-cache on its 404.
    if (!fs::is_regular_file(index, ec)) {
      Response r = NotFound();
      r.headers.Set("Cache-Control", "no-cache");
      return r;
    }
    // Served directly so that a client route like "/admin/users/7" answers the index with 200,
    // with no redirect or listing.
    return ServeContent(index, "index.html", req, base);
  };
}

}  // namespace qv
