// A real HTTP server on 127.0.0.1 and a port the kernel picks, for a test's
// own peers (a fake cloud, update or heartbeat service) and for serving
// handlers under test over loopback: the project's HttpServer around a Router
// of its own (or a handler the test gives). Every request it answered is
// kept for the test to read. Shut down when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/status.hpp"
#include "http/http.hpp"
#include "http/http_server.hpp"
#include "http/router.hpp"

namespace qv::test {

struct SeenRequest {
  std::string method, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const;  // first, any case
};

class LoopbackServer {
 public:
  LoopbackServer();
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  Router& router() { return router_; }
  // Listens on 127.0.0.1 (inside network namespace `netns` when given); the
  // address and port of `opts` are set here, and for the server's own
  // router() its route traits (body limits) and head checks; a server made
  // with a handler of its own takes those of `opts`.
  Status Start(HttpServerOptions opts = {}, const std::string& netns = "");
  uint16_t Port() const;
  std::string Url() const;  // "http://127.0.0.1:<port>"
  HttpServer* server() { return server_.get(); }
  Status Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // The requests answered so far, in order.
  std::vector<SeenRequest> Requests() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  Router router_;
  Handler handler_;
  bool own_router_ = false;  // handler_ is router_'s
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace qv::test
