// The one HTTP server of the process (port 3000): Beast over Asio.
//
// Threads: a few I/O threads run every socket (accept, parse, write,
// websocket frames) and never run a handler; a bounded pool of handler
// threads runs the routes, which may block on the database or a command.
// When every handler thread is busy and the waiting queue is full the
// request is answered 503 at once instead of piling up.
//
// Per connection: the request head and body must arrive within
// read_timeout, the answer be taken within write_timeout, and a kept-alive
// connection may wait idle_timeout for its next request; each slow peer
// costs one socket and a small buffer, never a thread. After the header the
// route's body limit is asked (BodyLimitFn); an over-limit body is not read
// (the handler sees Request::body_too_large), "100 Continue" is sent only
// for bodies within the limit, and the connection is closed after the
// answer. A Response with on_upgrade set turns the connection into a
// websocket (WebSocketSession) after the 101 handshake.
//
// Shutdown(): stops accepting, closes idle connections, lets requests in
// progress finish up to the deadline, then stops every socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http.hpp"
#include "core/status.hpp"

namespace qv {

using BodyLimitFn = std::function<uint64_t(std::string_view method, std::string_view path)>;

struct HttpServerOptions {
  std::string address = "0.0.0.0";  // IPv4 or IPv6 literal
  uint16_t port = 3000;              // 0 picks a free port (see Port())
  std::chrono::milliseconds read_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
  std::chrono::milliseconds idle_timeout{60000};
  int io_threads = 1;
  int handler_threads = 4;
  int handler_queue = 256;       // requests waiting for a handler thread
  int max_connections = 4096;    // sockets beyond this are closed at accept
  uint32_t header_limit = 16384;  // bytes of request line and header
  BodyLimitFn body_limit;         // nullptr: 1 MiB for every request
};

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

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the connections' coroutines
};

}  // namespace qv
