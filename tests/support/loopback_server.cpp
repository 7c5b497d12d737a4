// The tests' loopback server (loopback_server.hpp).
#include "support/loopback_server.hpp"

#include "http/http_server.hpp"

namespace qv::test {

LoopbackServer::LoopbackServer() : handler_(router_.AsHandler()) {}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {}

LoopbackServer::~LoopbackServer() {
  if (server_) (void)server_->Shutdown(std::chrono::seconds(2));
}

Status LoopbackServer::Start() {
  HttpServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.body_limit = [this](std::string_view method, std::string_view path) { return router_.BodyLimit(method, path); };
  server_ = std::make_unique<HttpServer>(o, handler_);
  return server_->Start();
}

uint16_t LoopbackServer::Port() const { return server_ ? server_->Port() : 0; }

std::string LoopbackServer::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

Status LoopbackServer::Shutdown(std::chrono::milliseconds limit) {
  if (!server_) return Status();
  Status s = server_->Shutdown(limit);
  server_.reset();
  return s;
}

}  // namespace qv::test
