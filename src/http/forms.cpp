// Form bodies: URL-encoded pairs and multipart/form-data parts.
#include "http/forms.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/text.hpp"
#include "http/json_helpers.hpp"
#include "http/router.hpp"

namespace qv {

namespace {

// The value of parameter `name` in a header like
//   form-data; name="file"; filename="a b.png"
std::string HeaderParam(std::string_view h, std::string_view name) {
  // The search starts at the first ';', so the leading media type or disposition type
  // ("form-data") is never read as a parameter; each turn of the loop reads the one segment that
  // follows pos.
  size_t pos = h.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = Trim(h.substr(pos + 1), kBlanks);
    size_t eq = rest.find('=');
    size_t next = rest.find(';');
    // A segment counts as key=value only when its '=' comes before the next ';'; a segment without
    // one, such as a bare flag, is skipped by jumping to its ';'.
    if (eq != std::string_view::npos && (next == std::string_view::npos || eq < next)) {
      std::string_view key = Trim(rest.substr(0, eq), kBlanks);
      std::string_view val = rest.substr(eq + 1);
      std::string out;
      size_t consumed = 0;
      // A quoted value ends at the closing quote, and a backslash takes the next byte as it is;
      // consumed reaches past that quote, so for "a b.png" out is a b.png and consumed is 9.
      if (!val.empty() && val.front() == '"') {
        size_t i = 1;
        for (; i < val.size() && val[i] != '"'; ++i) {
          if (val[i] == '\\' && i + 1 < val.size()) ++i;
          out.push_back(val[i]);
        }
        consumed = i + 1;
      } else {
        size_t end = val.find(';');
        out = std::string(Trim(val.substr(0, end), kBlanks));
        consumed = end == std::string_view::npos ? val.size() : end;
      }
      // The key is compared whole and without regard to case, so asking for "name" never matches
      // "filename"; the first matching parameter wins.
      if (EqualFold(key, name)) return out;
      // The next search starts after the value just read, so a ';' inside a quoted value, as in
      // filename="a;b.png", is not taken for a separator.
      size_t off = static_cast<size_t>(val.data() - h.data()) + consumed;
      pos = h.find(';', off);
    } else {
      pos =
          next == std::string_view::npos ? std::string_view::npos : static_cast<size_t>(rest.data() - h.data()) + next;
    }
  }
  // A missing parameter and one present with an empty value both give "".
  return "";
}

}  // namespace

Result<FormValues> ParseURLEncoded(std::string_view text) {
  FormValues out;
  // The text is split on '&'; empty pieces such as the one in "a=1&&b=2" are dropped, and repeated
  // names are all kept, in order.
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // '+' becomes a blank before the percent decoding, so "%2B" still decodes to a literal '+'.
    auto decode = [](std::string_view s, std::string* o) {
      std::string plus(s);
      for (char& c : plus)
        if (c == '+') c = ' ';
      return PercentDecode(plus, o);
    };
    std::string k, v;
    std::string_view rk = part.substr(0, eq);
    // A piece without '=' gives its key with an empty value.
    std::string_view rv = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // One bad escape fails the whole body, where the query decoding in http.cpp only drops that
    // pair.
    if (!decode(rk, &k)) return Status::Invalid("invalid URL escape \"" + std::string(rk) + "\"");
    if (!decode(rv, &v)) return Status::Invalid("invalid URL escape \"" + std::string(rv) + "\"");
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string FormValue(const FormValues& v, std::string_view name) {
  // The name is compared exactly, with case, and only the first pair counts.
  for (const auto& [k, val] : v)
    if (k == name) return val;
  return "";
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  if (!StartsWithFold(Trim(content_type, kBlanks), "multipart/form-data"))
    return Status::Invalid("request Content-Type isn't multipart/form-data");
  std::string b = HeaderParam(content_type, "boundary");
  // Seventy characters is the longest boundary RFC 2046 allows; an absent boundary parameter comes
  // back empty and is refused too.
  if (b.empty() || b.size() > 70) return Status::Invalid("no multipart boundary param in Content-Type");
  return b;
}

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body, std::string_view boundary, size_t max_parts) {
  std::vector<MultipartPart> parts;
  std::string delim = "--" + std::string(boundary);
  // The first delimiter may open the body or follow a preamble line.
  size_t pos;
  // pos is set just past the first "--boundary", whether it opens the body or follows a preamble
  // after a CRLF.
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    size_t at = body.find("\r\n" + delim);
    if (at == std::string_view::npos) return Status::Invalid("multipart: NextPart: EOF");
    pos = at + 2 + delim.size();
  }
  std::string next_delim = "\r\n" + delim;
  // On each turn pos sits just after a delimiter's "--boundary" text.
  for (;;) {
    // "--" right after the boundary marks the closing delimiter; anything after it (the epilogue)
    // is ignored.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    // Rest of the delimiter line (transport padding allowed).
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return Status::Invalid("multipart: NextPart: EOF");
    if (!Trim(body.substr(pos, eol - pos), kBlanks).empty()) return Status::Invalid("multipart: bad delimiter line");
    pos = eol + 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    size_t head_len;
    // An empty line right after the delimiter line means the part has no headers; its data starts
    // two bytes on, past that CRLF.
    if (body.substr(pos, 2) == "\r\n") {  // no headers at all
      head_end = pos;
      head_len = 0;
    } else {
      if (head_end == std::string_view::npos) return Status::Invalid("multipart: malformed part headers");
      head_len = head_end - pos;
    }
    // The limit is checked before a part is added, so with max_parts 1 the first part is read and
    // a second one fails.
    if (parts.size() >= max_parts) return Status::Invalid("multipart: too many parts");
    MultipartPart part;
    std::string_view heads = body.substr(pos, head_len);
    while (!heads.empty()) {
      size_t e = heads.find("\r\n");
      std::string_view line = heads.substr(0, e);
      heads = e == std::string_view::npos ? std::string_view() : heads.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Status::Invalid("multipart: malformed part header");
      std::string_view name = Trim(line.substr(0, colon), kBlanks), value = Trim(line.substr(colon + 1), kBlanks);
      // Headers other than these two are ignored, and a repeated one overwrites the earlier value.
      if (EqualFold(name, "Content-Disposition")) {
        part.name = HeaderParam(value, "name");
        part.filename = HeaderParam(value, "filename");
      } else if (EqualFold(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    // With no headers, pos points at the blank line's CRLF (skip 2); otherwise head_end points at
    // the CRLFCRLF that ends the headers (skip 4).
    size_t data_start = (head_len == 0 ? pos : head_end) + (head_len == 0 ? 2 : 4);
    // The CRLF before the next delimiter belongs to that delimiter, not to the data; the match is
    // byte-exact, so the data ends at its first "\r\n--boundary".
    size_t data_end = body.find(next_delim, data_start);
    if (data_end == std::string_view::npos) return Status::Invalid("multipart: NextPart: EOF");
    part.data = std::string(body.substr(data_start, data_end - data_start));
    parts.push_back(std::move(part));
    pos = data_end + next_delim.size();
  }
}

Result<std::vector<MultipartPart>> ParseMultipartRequest(const Request& req, size_t max_parts) {
  // When the body was over the limit it was left unread and is empty, so this check has to come
  // before any parsing.
  if (req.body_too_large) return Status::Invalid(std::string(kBodyTooLarge));
  auto b = MultipartBoundary(req.Header("Content-Type"));
  if (!b.ok()) return b.status();
  return ParseMultipart(req.body, *b, max_parts);
}

Result<FilePartSpan> FindFilePart(const std::string& path, std::string_view boundary, std::string_view name,
                                  size_t max_parts) {
  // O_CLOEXEC keeps the descriptor out of child processes, and Closer closes it on every return
  // below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string delim = "\r\n--" + std::string(boundary);
  std::vector<uint64_t> starts;  // the "--" of each delimiter
  {
    // The opening delimiter may sit at offset 0 with no CRLF before it, which the search below
    // cannot see. pread leaves the file offset alone, so the read loop still starts at 0.
    std::string first(delim.size() - 2, '\0');
    if (::pread(fd, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size()) && first == delim.substr(2))
      starts.push_back(0);
  }
  std::string window;
  uint64_t window_at = 0;  // file offset of window[0]
  std::vector<char> block(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    window.append(block.data(), static_cast<size_t>(n));
    // Each start is the file offset of a delimiter's "--". A form of max_parts parts has max_parts
    // + 1 delimiters, counting the closing one, so one more than that fails.
    for (size_t i = window.find(delim); i != std::string::npos; i = window.find(delim, i + 1)) {
      starts.push_back(window_at + i + 2);
      if (starts.size() > max_parts + 1) return Status::Invalid("multipart: too many parts");
    }
    // Keep less than one delimiter: no match is found twice.
    const size_t keep = std::min(window.size(), delim.size() - 1);
    window_at += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
  // The form ends with the closing delimiter ("--boundary--").
  if (starts.size() < 2) return Status::Invalid("multipart: NextPart: EOF");
  {
    char tail[2] = {0, 0};
    // The two bytes right after the last "--boundary" must be "--" for the form to be closed.
    if (::pread(fd, tail, 2, static_cast<off_t>(starts.back() + 2 + boundary.size())) != 2 || tail[0] != '-' ||
        tail[1] != '-')
      return Status::Invalid("multipart: NextPart: EOF");
  }
  std::optional<FilePartSpan> found;
  // Each part lies between two neighbouring starts; the last start is the closing delimiter and
  // opens no part.
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    const uint64_t head_at = starts[k] + 2 + boundary.size();
    // Only the first 8192 bytes after the boundary are read; a part whose headers do not end
    // within them is skipped.
    std::string head(8192, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), static_cast<off_t>(head_at));
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // The part's head alone, as a form of its own, tells its name.
    auto parts = ParseMultipart(
        "--" + std::string(boundary) + head.substr(0, end + 4) + "\r\n--" + std::string(boundary) + "--\r\n", boundary,
        1);
    if (!parts.ok() || parts->size() != 1 || (*parts)[0].name != name) continue;
    const bool named = !(*parts)[0].filename.empty();
    // Once a part with a file name is held, later parts are ignored; a plain field held is
    // replaced only by a later part with a file name. For a plain "logo" followed by a file
    // "logo", the file wins.
    if (found && (!found->filename.empty() || !named)) continue;
    const uint64_t data_at = head_at + end + 4;
    // The data ends at the CRLF two bytes before the next "--"; a part too short to hold even that
    // CRLF is skipped.
    if (starts[k + 1] < data_at + 2) continue;
    found = FilePartSpan{data_at, starts[k + 1] - 2 - data_at, std::move((*parts)[0].filename)};
  }
  if (!found) return Status::NotFound("no part " + std::string(name));
  return *found;
}

}  // namespace qv
