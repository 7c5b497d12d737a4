// The route table's matcher: an ordered list of routes and groups over the
// program's own Request/Response types (http.hpp).
//
// Contract (every route relies on it):
//  * Routes are tried in registration order; the first whose path pattern and
//    method both match handles the request. A group (Group) sits in that
//    order at the place it was created, and its own routes are tried there.
//  * Patterns: a fixed path matches exactly; a segment "{name}" matches any
//    non-empty text without "/", "{name:[0-9]+}" only a run of digits; both
//    land in Request::path_params (decoded). Prefix() routes match every path
//    that begins with their text ("/portal" also matches "/portals").
//  * A group is a path prefix (trailing "/" of the prefix dropped before the
//    route's path is appended, so Group("/") + "/x" is "/x") with its own
//    wrappers. Its wrappers run only when one of its routes matched, inside
//    the wrappers of the enclosing router.
//  * Before any matching, a path that is not in clean form ("//", "." or
//    ".." elements) is answered 301 with the cleaned path (re-escaped, so
//    "/\host" can never read as another host) and the query in "Location".
//  * No route matches the path: 404 "404 page not found", or the answer of
//    the root's NotFound handler when one is set (it must be inline-safe:
//    no database, no blocking lock). A route matches the
//    path but none the method: 405 with an empty body. No wrapper runs then.
//  * Method lists are exact (GET does not answer HEAD).
//  * Each route may carry its own request-body limit (default 1 MiB); the
//    server asks Traits() after reading the header, before the body. A
//    request no route takes (301, 404, 405, NotFound) reads no body, nor
//    does a GET or HEAD (limit 0; the router drops an in-process caller's).
//  * How a route runs is declared here, never guessed: RouteRef::Inline()
//    marks a route whose handler and wrappers touch no database, no blocking
//    lock and no command (health, files, redirects, socket handshakes), so
//    the server may answer it on its I/O thread; every other route runs on
//    the handler pool. RouteRef::InlineFirst() marks a route whose handler
//    answers on the I/O thread what it holds in memory and defers the rest
//    to the pool (Response::Defer). A group made with NeverShed() (the portal) has its
//    requests wait for a handler thread rather than be answered 503 when the
//    pool's queue is full. Answers the router makes itself (301, 404, 405)
//    and the CORS preflight run no handler and count as inline.
//  * A group made with CheckBeforeBody() (and every group made from it)
//    has wrappers that need only the request head: token and header checks
//    that refuse or let through without reading the body. The server runs
//    them (CheckHead) once the head is read, before "100 Continue" and the
//    body, and answers a refusal at once; they run again around the handler
//    as usual, so they must be checks without side effects.
//
// The table is built once at start-up and then only read: Serve and
// BodyLimit are safe from any thread; registration is not.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace qv {

namespace route_match {
class PathParts;
}  // namespace route_match

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A handle to tune the route just registered.
  class RouteRef {
   public:
    // This route's own request-body limit instead of kDefaultBodyLimit.
    RouteRef& BodyLimit(uint64_t bytes);
    // The route may run on the server's I/O thread (see the contract above).
    RouteRef& Inline();
    // The route is tried on the I/O thread and runs on the pool only when
    // its handler answers Response::Defer() (Request::io_thread): its
    // wrappers then run twice, so they must be checks without side effects
    // that do not block.
    RouteRef& InlineFirst();
    // The server hands this route its body as a temporary file
    // (Request::body_file) instead of a string.
    RouteRef& BodyToFile();

   private:
    friend class Router;
    explicit RouteRef(void* route) : route_(route) {}
    void* route_;
  };

  // One method, or several ({"GET", "POST"}); an empty list means any method.
  RouteRef Handle(std::string_view method, std::string_view pattern, Handler h);
  RouteRef Handle(std::initializer_list<std::string_view> methods, std::string_view pattern, Handler h);
  RouteRef Get(std::string_view pattern, Handler h) { return Handle("GET", pattern, std::move(h)); }
  RouteRef Post(std::string_view pattern, Handler h) { return Handle("POST", pattern, std::move(h)); }
  RouteRef Put(std::string_view pattern, Handler h) { return Handle("PUT", pattern, std::move(h)); }
  RouteRef Delete(std::string_view pattern, Handler h) { return Handle("DELETE", pattern, std::move(h)); }
  // Matches every path beginning with `prefix` (no patterns inside).
  RouteRef Prefix(std::initializer_list<std::string_view> methods, std::string_view prefix, Handler h);

  // The answer for a path no route matches (on the root router; its 405
  // answers stay). Without one: the plain 404.
  void NotFound(Handler h) { not_found_ = std::move(h); }

  // A group at this point of the order. Its routes' paths are appended to
  // this router's prefix plus `prefix` ("" for an ordered section without a
  // prefix of its own). The returned router lives as long as this one.
  Router& Group(std::string_view prefix, std::vector<Middleware> wrappers = {});
  // Adds a wrapper around every route of this router (outermost first).
  void Use(Middleware m);
  // Requests of this router's routes (and its groups') are never shed with
  // 503 by the handler pool; they wait for a thread. Call before adding
  // groups to it.
  Router& NeverShed();
  // This router's wrappers (and those of the groups made from it later)
  // need only the head; see the contract above. Call before adding groups.
  Router& CheckBeforeBody();
  // Routes added to this router later (and to groups made from it later)
  // read at most `bytes` of body unless they set a limit of their own.
  Router& BodiesUpTo(uint64_t bytes);
  // This router's wrappers refuse state-changing requests from pages of
  // other sites (SameSite, middleware.hpp): the CORS preflight grants such a
  // page nothing for its routes. Call before adding groups.
  Router& RefusesOtherSites();

  // Routes the request (fills path_params) and returns the answer.
  Response Serve(Request& req) const;
  // The body limit of the route that would handle (method, path); the
  // default when none would. `path` is the raw (escaped) request path.
  uint64_t BodyLimit(std::string_view method, std::string_view path) const;
  // Body limit, inline flag and shedding of the route that would handle
  // (method, path); for a request no route handles, the router's own answer
  // (inline, body limit 0: its body is never read and the connection
  // closes after the answer). `path` is the raw (escaped) request path.
  RouteTraits Traits(std::string_view method, std::string_view path) const;
  RouteTraitsFn AsTraitsFn() const;
  // Whether the route that would handle (method, path) refuses other sites'
  // pages (RefusesOtherSites); false when none would.
  bool OtherSitesRefused(std::string_view method, std::string_view path) const;
  // Runs the head-only wrappers of the route that would handle the request
  // around a handler that only says "through": nullopt when they let it
  // through (or the route has none), else their answer. The request's path
  // parameters and the wrappers' marks (Request::admin, ...) are filled.
  std::optional<Response> CheckHead(Request& req) const;
  HeadCheckFn AsHeadCheckFn() const;

  // The router as a Handler (it must outlive the handler).
  Handler AsHandler() const;

  // One registered route, for reading the table (a test asks every
  // administration route for its token check); serving never reads it.
  struct RouteInfo {
    std::vector<std::string> methods;  // empty: any method
    std::string pattern;               // the full pattern, or the prefix of a Prefix() route
    bool prefix = false;
    const Router* group = nullptr;  // the router (this one or a group) it was registered on
  };
  // Every route of this router and its groups, in match order.
  std::vector<RouteInfo> Routes() const;

  ~Router();

 private:
  struct Route;
  struct Entry;
  struct Match;
  const Route* Find(std::string_view method, std::string_view path, Request* req, bool* path_matched) const;
  const Route* FindIn(std::string_view method, std::string_view path, const route_match::PathParts& parts, Request* req,
                      bool* path_matched) const;

  uint64_t id_;  // never reused: names this router in the kept look-ups
  std::string prefix_;
  bool sheddable_ = true;
  bool head_only_ = false;                   // CheckBeforeBody()
  bool same_site_ = false;                   // RefusesOtherSites()
  uint64_t body_limit_ = kDefaultBodyLimit;  // BodiesUpTo()
  const Router* parent_ = nullptr;
  std::vector<Middleware> wrappers_;
  Handler not_found_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Lexical cleaning of a URL path the way the router and the file server
// judge it: "." and ".." resolved, repeated "/" collapsed, a trailing "/"
// kept, result always starts with "/".
std::string CleanURLPath(std::string_view path);
// Whether CleanURLPath would give the path back unchanged (without
// building the cleaned copy).
bool IsCleanURLPath(std::string_view path);
// Percent-decoding of a path; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string* out);
// Escapes a decoded path for a Location header (unreserved characters and
// "$&+,/:;=@" kept, everything else %XX, so "\" becomes %5C).
std::string EscapePath(std::string_view decoded);

// The CORS wrapper around the whole router: any origin ("*"), the methods
// GET, POST, PUT, DELETE, PATCH, OPTIONS and the request headers
// Authorization and Content-Type, no credentials, no exposed headers, no
// max-age. A preflight (OPTIONS with Access-Control-Request-Method) is
// answered here with 204 and never reaches `next`; it says what the route
// will do: for a route that refuses other sites' pages (`router`'s
// OtherSitesRefused) and a state-changing method from an Origin whose host
// is not the request's Host, it grants nothing (no Access-Control-Allow-*),
// as the request itself would be refused 403.
Handler Cors(Handler next, const Router* router = nullptr);

}  // namespace qv
