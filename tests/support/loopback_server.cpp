// A test's own server on a loopback port; see loopback_server.hpp.
#include "support/loopback_server.hpp"

#include <chrono>

namespace qv::test {

LoopbackServer::~LoopbackServer() {
  if (server_) (void)server_->Shutdown(std::chrono::seconds(2));
}

bool LoopbackServer::Start(HttpServerOptions opts) {
  opts.address = "127.0.0.1";
  opts.port = 0;
  opts.body_limit = [this](std::string_view m, std::string_view p) { return router_.BodyLimit(m, p); };
  server_ = std::make_unique<HttpServer>(std::move(opts), router_.AsHandler());
  return server_->Start().ok();
}

uint16_t LoopbackServer::Port() const { return server_ ? server_->Port() : 0; }

std::string LoopbackServer::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

}  // namespace qv::test
