// The one HTTP server of the process (port 3000): Beast over Asio.
//
// Threads: a few I/O threads run every socket (accept, parse, write,
// websocket frames), each its own share of the connections: a new one goes
// to the thread holding the fewest and stays there. A route declared inline (RouteTraits::run_inline:
// health, files, redirects, socket handshakes, the router's own 404/405/301)
// is answered on the I/O thread; every other route runs on the handler pool,
// which may block on the database or a command. The pool grows with the
// load up to handler_threads (past handler_threads_prompt only for requests
// still waiting handler_grow_after later) and lets idle threads go. When handler_queue
// sheddable requests already wait, a new sheddable one is answered 503 at
// once (Retry-After: 1) instead of piling up; an unsheddable one (portal
// pages and probes) waits its turn. The I/O threads are named
// "qv-http-io" and the pool's "qv-http-pool" (top -H, perf, /proc).
//
// Per connection: the request head and body must arrive within
// read_timeout, the answer be taken within write_timeout, and a kept-alive
// connection may wait idle_timeout for its next request; each slow peer
// costs one socket and a small buffer, never a thread. After the header the
// route's traits are asked and, for a route whose wrappers need only the
// head (tokens), those run first (head_check): a refusal is answered at
// once, without "100 Continue" and without reading the body, and the
// connection closes. An over-limit body is not read (the handler sees
// Request::body_too_large), "100 Continue" is sent only for bodies within
// the limit, and the connection is closed after the answer. A route whose
// limit is 0 takes no body (GET and HEAD, the router's own 404/405: the
// router's traits): one announced is not read at all, the route answers as
// without it, and the connection is closed after the answer. The body of a
// route that takes it as a file (RouteTraits::body_to_file) is written to a
// temporary file in spool_dir as it arrives (Request::body_file), so an
// upload costs a small buffer whatever its size; the file is removed after
// the answer. When the file cannot be made or written (a full disk) the
// partial file is removed at once and the request is answered 507 (no
// space) or 500 with {"error": "The upload could not be stored (<cause>);
// nothing was changed. Free some space on the machine and try again."},
// and the connection closed. A
// Transfer-Encoding whose last coding is not "chunked", or that comes with a
// Content-Length, is answered 400 and the connection closed (its body could
// otherwise be read as a request of its own); other codings before
// "chunked" are answered 501; a chunked body the parser cannot frame (a
// chunk size past 64 bits, a bad chunk line) is answered 400 and closed.
// Pages a handler built and JSON answers (text/html or application/json in
// Response::body, at least 1 KiB, no Content-Encoding, ETag or
// Content-Range of their own) are sent
// gzip-compressed to a client whose Accept-Encoding takes gzip (q=0
// refuses), with "Vary: Accept-Encoding" on every such answer either way; a
// HEAD gets the GET's headers. Each I/O thread keeps the compressed form
// of the pages it sent last, so a page sent again is not compressed again.
// A Response with on_upgrade set turns the
// connection into a websocket (WebSocketSession) after the 101 handshake.
//
// Limits: max_connections counts HTTP connections and websockets together
// (and is lowered to the descriptor limit less fd_reserve); a peer (an IPv4
// address, or an IPv6 /64: PeerGroup) may hold max_connections_per_address
// of them (loopback peers, the local front proxy, are exempt), and the last
// quarter of the table is kept for peers that hold fewer than
// few_connections, so that no host and no number of aliases shuts out a
// newcomer. A new connection must send its first byte within
// first_byte_timeout (or read_timeout when shorter). A client address (ClientAddress: the peer, or
// the X-Forwarded-For of the loopback proxy) may hold
// max_websockets_per_client websockets; a newer one closes its oldest.
// Connections over a cap are closed at accept. Peers are counted under
// client_key (a device, not an address); a request the loopback front
// forwards counts, while it runs, under the key of the address it
// forwards, with the same per-client cap (over it: 503 and close). Each
// client may hold body_bytes_per_client of bodies in memory at once, and
// all requests together body_bytes_total.
//
// Shutdown(): stops accepting, closes idle connections, lets requests in
// progress finish up to the deadline, then stops every socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/status.hpp"
#include "http/http.hpp"

namespace qv {

struct HttpServerOptions {
  // "" listens on every address, IPv6 and IPv4 (IPv4 alone where the kernel
  // has no IPv6); else an IPv4 or IPv6 literal.
  std::string address;
  uint16_t port = 3000;  // 0 picks a free port (see Port())
  std::chrono::milliseconds read_timeout{15000};
  std::chrono::milliseconds first_byte_timeout{5000};  // of a new connection
  std::chrono::milliseconds write_timeout{15000};
  std::chrono::milliseconds idle_timeout{60000};
  int io_threads = 1;
  int handler_threads = 4;  // at most; started on demand
  // Of those, started as soon as requests wait (0: all); each further one
  // only for requests still waiting handler_grow_after later (threads held
  // by a slow command, not a burst of quick answers).
  int handler_threads_prompt = 0;
  std::chrono::milliseconds handler_grow_after{50};
  std::chrono::milliseconds handler_idle_keep{30000};  // an idle handler thread ends after this
  int handler_queue = 256;                             // sheddable requests waiting for a handler thread
  int max_connections = 4096;                          // HTTP connections and websockets together
  int max_connections_per_address = 32;                // per peer (PeerGroup); loopback peers exempt
  int few_connections = 4;                             // a peer with fewer may take the kept places
  int max_websockets_per_client = 16;                  // per client address; a newer one closes the oldest
  // The key a client's connections and bodies are counted under, from its
  // address (the peer, or the address the loopback front forwards); "" or
  // no function: PeerGroup. The program keys a LAN device by its MAC, so
  // the aliases of one device share one budget. Runs on an I/O thread for
  // every connection and forwarded request: answers from memory, or at most
  // one quick kernel look-up (as client identification does).
  std::function<std::string(const std::string& ip)> client_key;
  // Bytes of request bodies one client (client_key) may have in memory at
  // once, reserved from the head (the announced length, or the route's
  // limit for a chunked body) before the body is read; a request past it
  // is answered 503 (Retry-After: 1) from its head and the connection
  // closed. Bodies taken as files do not count; the machine itself
  // (loopback without X-Forwarded-For) is exempt.
  uint64_t body_bytes_per_client = 4u << 20;
  // Bytes of request bodies all requests together (the machine's own
  // included) may have in memory at once, reserved the same way; a request
  // past it is answered 503 (Retry-After: 1) from its head and the
  // connection closed. However many devices send bodies, they cost no more.
  uint64_t body_bytes_total = 16u << 20;
  // Raise the soft descriptor limit to the hard one at Start; either way the
  // connection cap stays fd_reserve descriptors below the soft limit, kept
  // for the database, files, commands and the listening socket.
  bool raise_fd_limit = false;
  int fd_reserve = 128;
  // At most this many malloc arenas for the whole process (set at Start; 0
  // leaves the C library's default of eight per core): fewer arenas keep
  // less memory after a burst, at no measured cost in throughput.
  int malloc_arenas = 0;
  uint32_t header_limit = 16384;  // bytes of request line and header
  RouteTraitsFn route_traits;     // nullptr: 1 MiB, on the pool, sheddable
  // Asked after the head when the route's traits say head_check (on the
  // pool unless the route runs inline): an answer refuses the request
  // before "100 Continue" and before its body is read.
  HeadCheckFn head_check;
  // Where the bodies of body_to_file routes are spooled ("": $TMPDIR or
  // /tmp).
  std::string spool_dir;
};

// The connection cap for a descriptor limit: max_connections, but never
// within `reserve` of the limit (and at least 16).
int ConnectionCap(int max_connections, uint64_t fd_limit, int reserve);
// The key a peer's connections are counted under: an IPv4 address (also
// IPv4-mapped IPv6) as itself, an IPv6 address as its /64
// ("2001:db8:1:2::/64"): one device may take any number of addresses of
// its network. Text that is no address is its own key.
std::string PeerGroup(std::string_view ip);
// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit
// in force afterwards.
uint64_t RaiseDescriptorLimit();

class HttpServer {
 public:
  HttpServer(HttpServerOptions opts, Handler handler);
  ~HttpServer();  // Shutdown(0) when still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts the threads; the error names the address on failure.
  Status Start();
  // The bound port (after Start).
  uint16_t Port() const;
  // Orderly stop within `limit`; an error "shutdown: context deadline
  // exceeded" when requests were still running at the deadline.
  Status Shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Blocks until Shutdown has finished (for the entry point's server task).
  void Wait();

  // Open HTTP connections (not websockets) and live websockets.
  size_t ConnectionCount() const;
  size_t WebSocketCount() const;
  // The connection cap in force (after Start).
  int ConnectionLimit() const;
  // Handler threads alive now.
  int HandlerThreads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the connections' coroutines
};

}  // namespace qv
