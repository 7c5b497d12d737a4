// The tests' loopback server (loopback_server.hpp).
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

// The default server answers through its own router_, and own_router_ tells Start to hand that
// router's route traits and head checks to the server.
LoopbackServer::LoopbackServer() : handler_(router_.AsHandler()), own_router_(true) {}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {}

LoopbackServer::~LoopbackServer() {
  if (server_) (void)server_->Shutdown(std::chrono::seconds(2));
}

Status LoopbackServer::Start(HttpServerOptions opts, const std::string& netns) {
  // The address and port are overwritten whatever `opts` holds; port 0 has the kernel pick a free
  // port, which Port() reads back once the server has started.
  opts.address = "127.0.0.1";
  opts.port = 0;
  if (own_router_) {
    opts.route_traits = router_.AsTraitsFn();
    opts.head_check = router_.AsHeadCheckFn();
  }
  server_ = std::make_unique<HttpServer>(std::move(opts), [this](Request& req) {
    // The request is copied before the handler runs, since the handler gets a non-const reference.
    // It is stored only after the handler returns, under mu_, so Requests() lists requests in the
    // order their handlers finished.
    SeenRequest s{req.method, req.path, req.query, req.body, req.headers.fields()};
    Response r = handler_(req);
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
    return r;
  });
  if (netns.empty()) return server_->Start();
  Status started;
  // When the namespace cannot be entered, Start is never called, so that error is returned;
  // otherwise Start's own status is returned. The listening socket stays in the namespace.
  Status entered = RunInNetns(netns, [&] { started = server_->Start(); });
  return entered.ok() ? started : entered;
}

uint16_t LoopbackServer::Port() const { return server_ ? server_->Port() : 0; }

std::string LoopbackServer::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

Status LoopbackServer::Shutdown(std::chrono::milliseconds limit) {
  // Calling this before Start, or a second time, returns OK and does nothing; after a Shutdown the
  // destructor finds no server.
  if (!server_) return Status();
  Status s = server_->Shutdown(limit);
  server_.reset();
  return s;
}

std::vector<SeenRequest> LoopbackServer::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

bool LoopbackServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  // Polls Requests() through WaitUntil; true as soon as at least n are recorded within `limit`.
  return WaitUntil([&] { return Requests().size() >= n; }, limit);
}

}  // namespace qv::test
