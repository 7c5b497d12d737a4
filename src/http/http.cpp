// The program's own HTTP types: header look-up, query decoding and the
// common answers.
#include "http/http.hpp"

#include "core/text.hpp"
#include "http/router.hpp"

namespace qv {

namespace {

// Query decoding: "+" is a blank; a malformed escape leaves the pair out,
// like a browser-facing server would.
bool DecodeQueryPart(std::string_view in, std::string* out) {
  std::string plus;
  plus.reserve(in.size());
  for (char c : in) plus.push_back(c == '+' ? ' ' : c);
  return PercentDecode(plus, out);
}

template <class F>
void ForEachQuery(std::string_view q, F&& f) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key, value;
    if (!DecodeQueryPart(part.substr(0, eq), &key)) continue;
    // A key without '=' gets an empty value.
    if (eq != std::string_view::npos && !DecodeQueryPart(part.substr(eq + 1), &value)) continue;
    if (f(key, value)) return;
  }
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  // Every field of the name, whatever its letter case, is removed first, so the new field is the
  // only one and comes last.
  Remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const { return std::string(View(name)); }

// The view points into fields_ and is valid only until they change; Get copies it. An absent field
// and an empty value look alike here, which Has tells apart.
std::string_view Headers::View(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

std::string Request::Param(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

// The first pair whose decoded key equals name exactly, with case, gives the value; the walk stops
// there.
std::string Request::Query(std::string_view name) const {
  std::string found;
  ForEachQuery(query, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  // found takes the result of each comparison, and the walk stops on the first true one, so it
  // ends true only on a match.
  ForEachQuery(query, [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

std::string Request::RemoteHost() const {
  std::string_view a = remote_addr;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(a.substr(1, close - 1));
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (a.find(':') != colon) return "";  // bare IPv6 without brackets: ambiguous
  return std::string(a.substr(0, colon));
}

std::string Response::BodyText() const {
  // The slices are copied into one string here, while BodySize only sums their lengths.
  if (slices.empty()) return body;
  std::string out;
  for (const auto& s : slices) out.append(*s.data, s.offset, s.length);
  return out;
}

uint64_t Response::BodySize() const {
  if (slices.empty()) return body.size();
  uint64_t n = 0;
  for (const auto& s : slices) n += s.length;
  return n;
}

Response Response::Text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::move(content_type));
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

Response Response::PlainError(int status, std::string_view text) {
  std::string body(text);
  body.push_back('\n');
  return Text(status, std::move(body));
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::Redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.Set("Location", std::move(location));
  return r;
}

Response Response::Defer() {
  Response r;
  // Status 0 and the deferred flag mark an answer that is never sent.
  r.status = 0;
  r.deferred = true;
  return r;
}

}  // namespace qv
