// The ordered route matcher, path cleaning and the CORS wrapper.
//
// Routes live in a tree of entries (a route or a group) kept in
// registration order; a request walks it depth-first and takes the first
// route whose path and method match. The wrappers of the routers on the way
// (root outermost) are composed around a route's handler once, on first use.
#include "http/router.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <mutex>

#include "core/text.hpp"
#include "http/middleware.hpp"

namespace qv {

// Named, not anonymous: the class below keeps these types as members.
namespace route_match {

struct Seg {
  enum Kind { kLiteral, kAny, kDigits } kind = kLiteral;
  std::string text;  // literal text or parameter name
};

// Calls f with each "/"-separated segment of path (a leading "/" dropped).
template <class F>
void ForEachSegment(std::string_view path, F&& f) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    f(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// A request path's segments, split once per look-up; a path of up to
// kInPlace segments takes no allocation.
class PathParts {
 public:
  explicit PathParts(std::string_view path) {
    ForEachSegment(path, [this](std::string_view s) {
      if (n_ < kInPlace) {
        in_place_[n_] = s;
      } else {
        if (n_ == kInPlace) more_.assign(in_place_.begin(), in_place_.end());
        more_.push_back(s);
      }
      ++n_;
    });
  }
  size_t size() const { return n_; }
  std::string_view operator[](size_t i) const { return n_ <= kInPlace ? in_place_[i] : more_[i]; }

 private:
  static constexpr size_t kInPlace = 16;
  std::array<std::string_view, kInPlace> in_place_;
  std::vector<std::string_view> more_;
  size_t n_ = 0;
};

std::vector<Seg> ParsePattern(std::string_view pattern) {
  std::vector<Seg> segs;
  ForEachSegment(pattern, [&segs](std::string_view s) {
    Seg seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view inner = s.substr(1, s.size() - 2);
      size_t colon = inner.find(':');
      seg.text = std::string(inner.substr(0, colon));
      seg.kind = Seg::kAny;
      if (colon != std::string_view::npos) {
        std::string_view re = inner.substr(colon + 1);
        // The only constrained form the table uses.
        seg.kind = re == "[0-9]+" ? Seg::kDigits : Seg::kAny;
      }
    } else {
      seg.text = std::string(s);
    }
    segs.push_back(std::move(seg));
  });
  return segs;
}

std::string JoinPrefix(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out(prefix);
  out += path;
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace route_match
using namespace route_match;

struct Router::Route {
  std::vector<std::string> methods;  // empty: any
  bool prefix = false;
  std::string full;  // full pattern or prefix
  std::vector<Seg> segs;
  Handler handler;
  uint64_t body_limit = kDefaultBodyLimit;
  bool run_inline = false;
  bool inline_first = false;
  bool to_file = false;
  const Router* owner = nullptr;
  mutable std::once_flag composed_once;
  mutable Handler composed;
  mutable std::once_flag head_once;
  mutable Handler head_composed;  // null: no head-only wrappers

  bool MethodOK(std::string_view m) const {
    if (methods.empty()) return true;
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  }

  // Matches the decoded, clean path; fills params when out is given.
  bool PathOK(std::string_view path, const PathParts& parts,
              std::map<std::string, std::string, std::less<>>* params) const {
    if (prefix) return path.substr(0, full.size()) == full;
    if (parts.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
      const Seg& s = segs[i];
      std::string_view p = parts[i];
      switch (s.kind) {
        case Seg::kLiteral:
          if (p != s.text) return false;
          break;
        case Seg::kAny:
          if (p.empty()) return false;
          break;
        case Seg::kDigits:
          if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
          break;
      }
    }
    if (params) {
      for (size_t i = 0; i < segs.size(); ++i)
        if (segs[i].kind != Seg::kLiteral) (*params)[segs[i].text] = std::string(parts[i]);
    }
    return true;
  }
};

struct Router::Entry {
  std::unique_ptr<Route> route;
  std::unique_ptr<Router> group;
  const Router* parent = nullptr;
};

namespace {

// A request of a method whose routes read no body.
bool TakesNoBody(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Bumped by every registration: look-ups kept from before it are stale.
std::atomic<uint64_t> table_version{0};
std::atomic<uint64_t> router_ids{0};

}  // namespace

Router::Router() : id_(router_ids.fetch_add(1, std::memory_order_relaxed) + 1) {}
Router::~Router() = default;

Router::RouteRef& Router::RouteRef::BodyLimit(uint64_t bytes) {
  static_cast<Route*>(route_)->body_limit = bytes;
  return *this;
}

Router::RouteRef& Router::RouteRef::Inline() {
  static_cast<Route*>(route_)->run_inline = true;
  return *this;
}

Router::RouteRef& Router::RouteRef::InlineFirst() {
  static_cast<Route*>(route_)->inline_first = true;
  return *this;
}

Router::RouteRef& Router::RouteRef::BodyToFile() {
  static_cast<Route*>(route_)->to_file = true;
  return *this;
}

Router& Router::NeverShed() {
  sheddable_ = false;
  return *this;
}

Router& Router::CheckBeforeBody() {
  head_only_ = true;
  return *this;
}

Router& Router::BodiesUpTo(uint64_t bytes) {
  body_limit_ = bytes;
  return *this;
}

Router& Router::RefusesOtherSites() {
  same_site_ = true;
  return *this;
}

Router::RouteRef Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  return Handle(std::initializer_list<std::string_view>{method}, pattern, std::move(h));
}

Router::RouteRef Router::Handle(std::initializer_list<std::string_view> methods, std::string_view pattern, Handler h) {
  auto r = std::make_unique<Route>();
  for (auto m : methods) r->methods.emplace_back(m);
  r->full = JoinPrefix(prefix_, pattern);
  r->segs = ParsePattern(r->full);
  r->handler = std::move(h);
  r->owner = this;
  r->body_limit = body_limit_;
  auto e = std::make_unique<Entry>();
  Route* raw = r.get();
  e->route = std::move(r);
  entries_.push_back(std::move(e));
  table_version.fetch_add(1, std::memory_order_release);
  return RouteRef(raw);
}

Router::RouteRef Router::Prefix(std::initializer_list<std::string_view> methods, std::string_view prefix, Handler h) {
  RouteRef ref = Handle(methods, prefix, std::move(h));
  Route* r = static_cast<Route*>(ref.route_);
  r->prefix = true;
  r->segs.clear();
  table_version.fetch_add(1, std::memory_order_release);
  return ref;
}

Router& Router::Group(std::string_view prefix, std::vector<Middleware> wrappers) {
  auto g = std::make_unique<Router>();
  g->prefix_ = prefix.empty() ? prefix_ : JoinPrefix(prefix_, prefix);
  g->sheddable_ = sheddable_;
  g->head_only_ = head_only_;
  g->body_limit_ = body_limit_;
  g->same_site_ = same_site_;
  g->wrappers_ = std::move(wrappers);
  g->parent_ = this;
  auto e = std::make_unique<Entry>();
  Router* raw = g.get();
  e->group = std::move(g);
  entries_.push_back(std::move(e));
  table_version.fetch_add(1, std::memory_order_release);
  return *raw;
}

void Router::Use(Middleware m) { wrappers_.push_back(std::move(m)); }

// The server looks a request's route up twice (its traits before the
// body, then to serve it) and most requests ask for the few same paths
// (probes, the landing page): each thread keeps its last few look-ups.
const Router::Route* Router::Find(std::string_view method, std::string_view path, Request* req,
                                  bool* path_matched) const {
  struct Kept {
    uint64_t router = 0, version = 0;
    std::string method, path;
    const Route* route = nullptr;
    bool path_matched = false;
  };
  constexpr size_t kKept = 4;
  constexpr size_t kKeptPathBytes = 256;
  thread_local std::array<Kept, kKept> kept;
  thread_local size_t next = 0;
  const uint64_t version = table_version.load(std::memory_order_acquire);
  for (const Kept& k : kept) {
    if (k.router != id_ || k.version != version || k.method != method || k.path != path) continue;
    if (k.path_matched) *path_matched = true;
    if (k.route != nullptr && req != nullptr) k.route->PathOK(path, PathParts(path), &req->path_params);
    return k.route;
  }
  bool matched = false;
  const Route* r = FindIn(method, path, PathParts(path), req, &matched);
  if (matched) *path_matched = true;
  if (path.size() <= kKeptPathBytes) {
    Kept& k = kept[next++ % kKept];
    k.router = id_;
    k.version = version;
    k.method.assign(method);
    k.path.assign(path);
    k.route = r;
    k.path_matched = matched;
  }
  return r;
}

const Router::Route* Router::FindIn(std::string_view method, std::string_view path, const PathParts& parts,
                                    Request* req, bool* path_matched) const {
  for (const auto& e : entries_) {
    if (e->group) {
      if (const Route* r = e->group->FindIn(method, path, parts, req, path_matched)) return r;
      continue;
    }
    const Route& r = *e->route;
    if (!r.PathOK(path, parts, nullptr)) continue;
    *path_matched = true;
    if (!r.MethodOK(method)) continue;
    if (req) r.PathOK(path, parts, &req->path_params);
    return &r;
  }
  return nullptr;
}

namespace {

// The path as the routes match it: percent-decoded into *holder when it
// has escapes, else the path itself. False on a malformed escape.
bool DecodedPath(std::string_view path, std::string* holder, std::string_view* out) {
  if (path.find('%') == std::string_view::npos) {
    *out = path;
    return true;
  }
  if (!PercentDecode(path, holder)) return false;
  *out = *holder;
  return true;
}

// The decoded path when it is also clean (what Traits and CheckHead look
// up; Serve answers the others itself).
bool CleanDecodedPath(std::string_view path, std::string* holder, std::string_view* out) {
  return DecodedPath(path, holder, out) && IsCleanURLPath(*out);
}

}  // namespace

Response Router::Serve(Request& req) const {
  std::string holder;
  std::string_view decoded;
  if (!DecodedPath(req.path, &holder, &decoded)) return Response::PlainError(400, "400 Bad Request");
  if (req.method != "CONNECT" && !IsCleanURLPath(decoded)) {
    std::string clean = CleanURLPath(decoded);
    if (clean != decoded) {
      std::string loc = EscapePath(clean);
      if (!req.query.empty()) loc += "?" + req.query;
      Response r = Response::Redirect(301, loc);
      if (req.method == "GET") {
        r.headers.Set("Content-Type", "text/html; charset=utf-8");
        r.body = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
      }
      return r;
    }
  }
  bool path_matched = false;
  const Route* r = Find(req.method, decoded, &req, &path_matched);
  if (r == nullptr) {
    if (path_matched) return Response::Empty(405);
    if (not_found_) return not_found_(req);
    return Response::PlainError(404, "404 page not found");
  }
  // The route's body limit also holds for in-process callers; the server
  // has applied it before reading the body. GET and HEAD take none.
  if (TakesNoBody(req.method)) {
    req.body.clear();
  } else if (!req.body_too_large && req.body.size() > r->body_limit) {
    req.body_too_large = true;
    req.body.clear();
  }
  std::call_once(r->composed_once, [r] {
    Handler h = r->handler;
    for (const Router* owner = r->owner; owner != nullptr; owner = owner->parent_)
      for (auto it = owner->wrappers_.rbegin(); it != owner->wrappers_.rend(); ++it) h = (*it)(std::move(h));
    r->composed = std::move(h);
  });
  return r->composed(req);
}

uint64_t Router::BodyLimit(std::string_view method, std::string_view path) const {
  return Traits(method, path).body_limit;
}

RouteTraits Router::Traits(std::string_view method, std::string_view path) const {
  RouteTraits t;
  // Answered by the router itself unless a route matches: on the I/O
  // thread, and without reading a byte of body (the answer needs none; the
  // connection closes after it).
  t.run_inline = true;
  t.body_limit = 0;
  std::string holder;
  std::string_view decoded;
  if (!CleanDecodedPath(path, &holder, &decoded)) return t;
  bool path_matched = false;
  const Route* r = Find(method, decoded, nullptr, &path_matched);
  if (r == nullptr) return t;
  t.body_limit = TakesNoBody(method) ? 0 : r->body_limit;
  t.run_inline = r->run_inline;
  t.inline_first = r->inline_first && !r->run_inline;
  t.sheddable = r->owner->sheddable_;
  t.head_check = r->owner->head_only_;
  t.body_to_file = r->to_file;
  return t;
}

bool Router::OtherSitesRefused(std::string_view method, std::string_view path) const {
  std::string holder;
  std::string_view decoded;
  if (!CleanDecodedPath(path, &holder, &decoded)) return false;
  bool path_matched = false;
  const Route* r = Find(method, decoded, nullptr, &path_matched);
  return r != nullptr && r->owner->same_site_;
}

namespace {

// What the innermost handler of a head check answers: "through". No
// wrapper makes this status itself.
constexpr int kThrough = -1;

}  // namespace

std::optional<Response> Router::CheckHead(Request& req) const {
  std::string holder;
  std::string_view decoded;
  if (!CleanDecodedPath(req.path, &holder, &decoded)) return std::nullopt;
  bool path_matched = false;
  const Route* r = Find(req.method, decoded, &req, &path_matched);
  if (r == nullptr || !r->owner->head_only_) return std::nullopt;
  std::call_once(r->head_once, [r] {
    Handler h = [](Request&) { return Response::Empty(kThrough); };
    // The head-only routers are the route's own and its enclosing ones up
    // to the first that is not (groups inherit the mark).
    for (const Router* owner = r->owner; owner != nullptr && owner->head_only_; owner = owner->parent_)
      for (auto it = owner->wrappers_.rbegin(); it != owner->wrappers_.rend(); ++it) h = (*it)(std::move(h));
    r->head_composed = std::move(h);
  });
  Response res = r->head_composed(req);
  if (res.status == kThrough) return std::nullopt;
  return res;
}

HeadCheckFn Router::AsHeadCheckFn() const {
  return [this](Request& req) { return CheckHead(req); };
}

RouteTraitsFn Router::AsTraitsFn() const {
  return [this](std::string_view method, std::string_view path) { return Traits(method, path); };
}

Handler Router::AsHandler() const {
  return [this](Request& req) { return Serve(req); };
}

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& e : entries_) {
    if (e->group) {
      std::vector<RouteInfo> inner = e->group->Routes();
      out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
      continue;
    }
    const Route& r = *e->route;
    out.push_back(RouteInfo{r.methods, r.full, r.prefix, r.owner});
  }
  return out;
}

// ---- paths ------------------------------------------------------------------

std::string CleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(el);
  }
  std::string r;
  for (auto el : out) {
    r.push_back('/');
    r.append(el);
  }
  if (r.empty()) return "/";
  if (trailing) r.push_back('/');
  return r;
}

bool IsCleanURLPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  p.remove_prefix(1);
  while (true) {
    const size_t slash = p.find('/');
    const std::string_view el = p.substr(0, slash);
    if (el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;  // the last, empty after a trailing "/"
    if (el.empty()) return false;                      // "//"
    p.remove_prefix(slash + 1);
  }
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = Unhex(in[i + 1]), lo = Unhex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view decoded) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size());
  for (char ch : decoded) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' ||
                c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

// ---- CORS -------------------------------------------------------------------

namespace {

constexpr std::string_view kAllowedMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
// The request headers a preflight may ask for ("Origin" is always allowed).
constexpr std::string_view kAllowedHeaders[] = {"Authorization", "Content-Type", "Origin"};

void AddVary(Headers& h, std::string_view value) {
  if (!h.Has("Vary")) {
    h.Add("Vary", std::string(value));
    return;
  }
  std::string cur = h.Get("Vary");
  h.Set("Vary", cur.empty() ? std::string(value) : cur + ", " + std::string(value));
}

}  // namespace

Handler Cors(Handler next, const Router* router) {
  return [next = std::move(next), router](Request& req) -> Response {
    const bool from_origin = !req.HeaderView("Origin").empty();
    if (req.method == "OPTIONS" && req.headers.Has("Access-Control-Request-Method")) {
      Response r = Response::Empty(204);
      r.headers.Set("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      if (!from_origin) return r;
      std::string method = ToUpper(req.Header("Access-Control-Request-Method"));
      bool method_ok = std::any_of(std::begin(kAllowedMethods), std::end(kAllowedMethods),
                                   [&](std::string_view m) { return m == method; });
      if (!method_ok) return r;
      // The route would refuse this page's request (SameSite's rule).
      const bool changes = method != "GET" && method != "HEAD" && method != "OPTIONS";
      if (changes && router != nullptr && router->OtherSitesRefused(method, req.path) &&
          FromOtherSite(req.HeaderView("Origin"), req.HeaderView("Host")))
        return r;
      // Every requested header must be allowed.
      std::string asked = req.Header("Access-Control-Request-Headers");
      std::vector<std::string> names;
      size_t pos = 0;
      while (pos <= asked.size()) {
        size_t comma = asked.find(',', pos);
        std::string name(
            Trim(std::string_view(asked).substr(pos, comma == std::string::npos ? asked.npos : comma - pos), kBlanks));
        if (!name.empty()) {
          bool ok = std::any_of(std::begin(kAllowedHeaders), std::end(kAllowedHeaders),
                                [&](std::string_view a) { return EqualFold(a, name); });
          if (!ok) return r;
          names.push_back(name);
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      r.headers.Set("Access-Control-Allow-Origin", "*");
      r.headers.Set("Access-Control-Allow-Methods", method);
      if (!names.empty()) {
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
        r.headers.Set("Access-Control-Allow-Headers", joined);
      }
      return r;
    }
    Response r = next(req);
    if (!r.on_upgrade) {
      AddVary(r.headers, "Origin");
      if (from_origin) r.headers.Set("Access-Control-Allow-Origin", "*");
    }
    return r;
  };
}

}  // namespace qv
