// The program's own HTTP types. Handlers, middleware and the route table see
// only these; the Beast server (http_server.cpp) converts to and from them, so
// handlers compile fast and tests call the router in-process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/units.hpp"

namespace qv {

// Header fields in arrival order; look-ups ignore letter case.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Reserve(size_t fields) { fields_.reserve(fields); }
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Remove(std::string_view name);
  std::string Get(std::string_view name) const;  // first match or ""
  // The first match's value where it is held, or "": valid until the
  // fields change.
  std::string_view View(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // "GET", ...
  std::string target;  // as sent: path and query
  std::string path;    // the path of the target, percent-escapes kept
  std::string query;   // the raw query text after "?", without "?"
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer ("[v6]:port" for IPv6)
  // Set by the server when the body was longer than the route's limit: the
  // body is then left unread (empty here), reading it fails with
  // "http: request body too large" (json_helpers.hpp), and the server closes
  // the connection after the answer.
  bool body_too_large = false;
  // Set by the server for a route that takes its body as a file
  // (RouteTraits::body_to_file): the body is in this temporary file (and
  // `body` is empty); the server removes the file after the answer.
  std::string body_file;

  // Filled by the router: values of {name} patterns.
  std::map<std::string, std::string, std::less<>> path_params;
  // Filled by the client-identification middleware.
  std::string client_ip, client_mac, user_agent, accept_lang;
  // Filled by the admin-token middleware.
  bool admin = false;
  // Set by the server while a route declared inline-first (RouteTraits::
  // inline_first) runs on its I/O thread: the handler answers only what it
  // can without blocking and returns Response::Defer() for the rest, which
  // the server then runs again, with this false, on the handler pool.
  bool io_thread = false;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  std::string_view HeaderView(std::string_view name) const { return headers.View(name); }
  // The host part of remote_addr without the port and brackets ("" when it
  // cannot be split).
  std::string RemoteHost() const;
  std::string Param(std::string_view name) const;  // path parameter or ""
  std::string Query(std::string_view name) const;  // first query value, decoded, or ""
  bool HasQuery(std::string_view name) const;
};

class WebSocketSession;  // websocket_session.hpp

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body held elsewhere and shared between answers (a file kept once in
  // memory for every connection sending it): when not empty, these slices
  // in order are the body and `body` is not sent. The server writes them
  // from where they are, so a connection costs no copy of its own.
  struct Slice {
    std::shared_ptr<const std::string> data;
    size_t offset = 0, length = 0;
  };
  std::vector<Slice> slices;
  // The slices hold a page the handler built and shares between answers
  // (not a file's copy): the server treats it as it treats such a page in
  // `body` (gzip-compressed for a client that takes it).
  bool built_page = false;
  // The body as sent: `body`, or the slices joined.
  std::string BodyText() const;
  uint64_t BodySize() const;

  // Set by a websocket handler: after the 101 handshake, the server hands the
  // live socket to this function (on the server's I/O thread: register it
  // and Start() it, nothing that blocks). A request that is not a websocket
  // upgrade gets 400 instead; status and body are then not used.
  std::function<void(std::shared_ptr<WebSocketSession>)> on_upgrade;
  // Called instead (on the I/O thread; log, nothing that blocks) when the
  // websocket handshake itself fails (Beast has answered the client), with
  // the error; when empty the server logs "ws: upgrade failed".
  std::function<void(const std::string& error)> on_upgrade_failed;
  std::string subprotocol;  // echoed in Sec-WebSocket-Protocol when non-empty
  // When set, the body is this temporary file instead of `body`: the server
  // sends it from disk as it reads it (a bounded buffer whatever its size)
  // and removes it afterwards, also when the answer could not be sent.
  std::string body_temp_file;

  static Response Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response Empty(int status);
  // A plain-text error answer: the text plus one newline, Content-Type
  // "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
  static Response PlainError(int status, std::string_view text);
  static Response Redirect(int status, std::string location);
  // "Run me on the handler pool": the answer of an inline-first handler
  // that found it would have to block (see Request::io_thread). Never sent.
  static Response Defer();
  bool deferred = false;
};

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler)>;

inline constexpr uint64_t kDefaultBodyLimit = kBytesPerMiB;

// How the server runs the route that will answer a request, as declared when
// the route was registered (Router::Traits finds it from the method and path
// before the body is read).
struct RouteTraits {
  uint64_t body_limit = kDefaultBodyLimit;  // bytes of request body the route reads
  // The route (with its wrappers) touches no database, no lock that may be
  // held for long and runs no command: the server answers it on its I/O
  // thread instead of handing it to the handler pool.
  bool run_inline = false;
  // The route is tried on the I/O thread first (Request::io_thread) and
  // runs on the handler pool only when its handler defers: for answers that
  // are in memory in the steady state (captive probes, the landing page).
  bool inline_first = false;
  // When the handler pool's queue for sheddable requests is full the request
  // is answered 503 at once; a route that may not be shed (portal pages and
  // probes) waits for a handler thread instead.
  bool sheddable = true;
  // The route's wrappers need only the request head (tokens, headers): the
  // server runs them through the head check before it reads the body.
  bool head_check = false;
  // The body goes to a temporary file (Request::body_file) instead of
  // memory: for the large uploads.
  bool body_to_file = false;
};
using RouteTraitsFn = std::function<RouteTraits(std::string_view method, std::string_view path)>;
// Runs the head-only wrappers of the route that will answer the request
// (its body not read yet): nullopt when they let it through, else their
// answer.
using HeadCheckFn = std::function<std::optional<Response>(Request& req)>;

}  // namespace qv
