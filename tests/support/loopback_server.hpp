// A server of a test's own, standing in for a peer of the program (the
// maker's cloud, an update service): the project's HttpServer over a Router
// the test fills, on 127.0.0.1 and a port the system picks. Every request
// it answers is recorded, in arrival order.
//
//   test::LoopbackServer cloud;
//   cloud.router().Post("/api/device/heartbeat", [](Request&) { return WriteJSON(200, {{"ok", true}}); });
//   ASSERT_OK(cloud.Start());
//   ... cloud.URL() ...  cloud.Requests()[0].body ...
//
// Add the routes before Start. Start may bind inside a network namespace
// (a name under /var/run/netns or a /proc/<pid>/ns/net path), for a program
// running in one. The destructor shuts the server down (2 s at most).
// Thread-safe after Start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/status.hpp"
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
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  Router& router() { return router_; }
  // Binds 127.0.0.1:<free port>, inside `netns` when one is given.
  Status Start(const std::string& netns = "");
  uint16_t port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"

  std::vector<SeenRequest> Requests() const;
  // Waits until n requests were answered; false after Scaled(limit).
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  Router router_;
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace qv::test
