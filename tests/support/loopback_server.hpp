// A real HTTP server on 127.0.0.1 and a port the kernel picks, for a test's
// own peers (a fake cloud or update service) and for serving handlers under
// test over loopback: the project's HttpServer around a Router of its own
// (or a handler the test gives). Shut down when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/status.hpp"
#include "http/http.hpp"
#include "http/router.hpp"

namespace qv {
class HttpServer;
}

namespace qv::test {

class LoopbackServer {
 public:
  // Serves router() (routes are added before Start()).
  LoopbackServer();
  // Serves `handler`; router() is then unused.
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  Router& router() { return router_; }
  Status Start();
  uint16_t Port() const;
  std::string Url() const;  // "http://127.0.0.1:<port>"
  Status Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  Router router_;
  Handler handler_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace qv::test
