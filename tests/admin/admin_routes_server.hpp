// The network, settings, domain-list, port-priority and DMZ handlers over
// services the test builds, registered on an "/api/admin" group behind the
// real token check and served by the real server on 127.0.0.1, with a
// token that passes it. The server's threads live in the namespace of the
// thread that calls Start. Used by one test thread at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin/admin_base.hpp"
#include "admin/domain_lists.hpp"
#include "admin/network_settings_handler.hpp"
#include "admin/port_priority_dmz_handler.hpp"
#include "http/http_server.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "store/config.hpp"
#include "support/loopback_client.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// A configuration record of its own file (dir/config.json, "{}" at first),
// so the handlers' saves reach a real file; null when it cannot be read.
inline std::unique_ptr<Config> ConfigInFile(const TempDir& dir) {
  auto c = Config::LoadFile(dir.Write("config.json", "{}"));
  return c.ok() ? std::move(*c) : nullptr;
}

class AdminRoutesServer {
 public:
  static constexpr const char* kSecret = "admin-routes-secret";

  AdminRoutesServer(AdminBase& base, PortPriorityChain& chain, HostResolver resolve,
                    DomainListHandler::EndFlows end_flows = nullptr)
      : settings_(base), lists_(base, std::move(resolve), std::move(end_flows)), priority_(base, chain) {
    Router& admin = root_.Group("/api/admin", {Auth(std::string(kSecret))});
    settings_.Register(admin);
    lists_.Register(admin);
    priority_.Register(admin);
    auto t = GenerateToken("admin", kSecret);
    if (t.ok()) token_ = *t;
  }
  ~AdminRoutesServer() {
    if (server_) (void)server_->Shutdown();
  }

  Status Start() {
    HttpServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<HttpServer>(o, root_.AsHandler());
    return server_->Start();
  }
  Status Shutdown() {
    Status s = server_ ? server_->Shutdown() : Status();
    server_.reset();
    return s;
  }
  uint16_t Port() const { return server_->Port(); }

  struct Answer {
    int status = 0;
    nlohmann::json body;  // discarded (is_discarded) when not JSON
    std::string Error() const { return body.is_object() ? body.value("error", "") : ""; }
  };
  // One request with the token, from the calling thread's namespace.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    Headers h = {{"Authorization", "Bearer " + token_}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    auto a = HttpRequest(server_->Port(), method, path, h, body);
    return {a.status, nlohmann::json::parse(a.body, nullptr, false)};
  }

 private:
  NetworkSettingsHandler settings_;
  DomainListHandler lists_;
  PortPriorityDMZHandler priority_;
  Router root_;
  std::unique_ptr<HttpServer> server_;
  std::string token_;
};

}  // namespace qv::test
