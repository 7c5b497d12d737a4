// A server of the test's own on a free loopback port: the project's
// HttpServer over a Router the test fills before Start (a fake cloud, a fake
// update server, or the routes under test themselves). Body limits are the
// router's per route. Shut down (2 s) when the object dies.
#pragma once

#include <cstdint>
#include <string>

#include "http/http_server.hpp"
#include "http/router.hpp"

namespace qv::test {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  Router& router() { return router_; }
  // Binds 127.0.0.1 on a free port; false when that fails.
  bool Start(HttpServerOptions opts = {});
  uint16_t Port() const;
  // "http://127.0.0.1:<port>".
  std::string Url() const;
  HttpServer* server() { return server_.get(); }

 private:
  Router router_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace qv::test
