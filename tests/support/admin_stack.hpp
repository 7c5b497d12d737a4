// The ground of the administration handlers' tests: the service stack (with
// the administration's tables), a network manager over a fake runner and a
// lease file of the test's own, a firewall manager that nothing initialises
// (no nft runs), the AdminBase
// over them, and a real server on loopback with the two groups the route
// table gives the administration: the open sign-in group at the root and
// "/api/admin" behind the admin token. The test builds its handlers on
// `base`, registers them on `admin_login` / `admin`, then Start()s.
//
// The server is shut down before the services are destroyed (declaration
// order). Used by one test thread; the server's handler threads call into
// the services as in the program.
#pragma once

#include <string>

#include "admin/admin_base.hpp"
#include "http/router.hpp"
#include "network/firewall_manager.hpp"
#include "network/network_manager.hpp"
#include "support/fake_runner.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"
#include "support/service_stack.hpp"

namespace qv::test {

class AdminStack {
 public:
  explicit AdminStack(StackOptions options = {});
  ~AdminStack();
  AdminStack(const AdminStack&) = delete;
  AdminStack& operator=(const AdminStack&) = delete;

  // Listens; call after the handlers registered their routes.
  void Start();
  uint16_t Port() const { return server.Port(); }

  // What the network status reports: `leases` DHCP leases (bridge mode) and
  // `macs` distinct link-layer addresses in the LAN's neighbour table.
  void SetStations(int leases, int macs);

  // A valid admin token for `secret`, from the program's signer.
  std::string Token() const;
  // A request with that token ("Authorization: Bearer ...").
  HttpAnswer Admin(const std::string& method, const std::string& target, const std::string& body = "");
  // A request without a token, from the local address `source` ("" is 127.0.0.1).
  HttpAnswer Open(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& source = "", const Headers& headers = {});

  const std::string secret = "admin-stack-secret";
  ServiceStack svc;
  FakeRunner runner;
  FirewallManager firewall;
  NetworkManager network;
  AdminBase base;
  LoopbackServer server;
  Router& admin_login;
  Router& admin;
};

}  // namespace qv::test
