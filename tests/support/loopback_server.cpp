// The test's own loopback server (loopback_server.hpp).
#include "support/loopback_server.hpp"

#include "core/text.hpp"
#include "support/netns.hpp"
#include "support/wait.hpp"

namespace qv::test {

std::string SeenRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() {
  if (server_) (void)server_->Shutdown(std::chrono::seconds(2));
}

Status LoopbackServer::Start(const std::string& netns) {
  HttpServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.read_timeout = o.write_timeout = std::chrono::seconds(5);
  Handler routed = router_.AsHandler();
  server_ = std::make_unique<HttpServer>(o, [this, routed](Request& req) {
    SeenRequest s{req.method, req.path, req.query, req.body, req.headers.fields()};
    Response r = routed(req);
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
    return r;
  });
  if (netns.empty()) return server_->Start();
  Status started;
  Status entered = RunInNetns(netns, [&] { started = server_->Start(); });
  return entered.ok() ? started : entered;
}

uint16_t LoopbackServer::port() const { return server_ ? server_->Port() : 0; }

std::string LoopbackServer::URL() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<SeenRequest> LoopbackServer::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

bool LoopbackServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Requests().size() >= n; }, limit);
}

}  // namespace qv::test
