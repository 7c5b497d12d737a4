// The administration tests' ground (admin_stack.hpp).
#include "support/admin_stack.hpp"

#include <stdexcept>

#include "admin/tables.hpp"
#include "http/middleware.hpp"
#include "identity/identity.hpp"

namespace qv::test {

namespace {

// Points the lease file, the hostapd configuration and the setup script into the test's temporary
// folder, so the lease file that SetStations writes is the one the network manager reads.
NetworkPaths TestNetworkPaths(const TempDir& dir) {
  NetworkPaths p;
  p.lease_files = {(dir / "dhcp.leases").string()};
  p.hostapd_conf = (dir / "hostapd.conf").string();
  p.setup_script = (dir / "network-setup.sh").string();
  return p;
}

// Puts AddAdminTables at the front of the extra table builders, ahead of any the test passed in.
StackOptions WithAdminTables(StackOptions o) {
  o.more_tables.insert(o.more_tables.begin(), AddAdminTables);
  return o;
}

}  // namespace

// Members are built in header declaration order. `secret` comes first, so Auth(secret) can use it.
// `svc` comes next, so firewall, network and base can take its config, folder, database and
// sessions.
AdminStack::AdminStack(StackOptions options)
    : svc(WithAdminTables(std::move(options))),
      firewall("qv-test-lan", "qv-test-wan", "10.0.0.1", runner),
      network(svc.config, TestNetworkPaths(svc.dir), runner),
      base{svc.db(), *svc.sessions, network, firewall, nullptr, svc.config, nullptr, nullptr, nullptr, nullptr},
      admin_login(server.router().Group("")),
      admin(server.router().Group("/api/admin", {Auth(secret)})) {
  // Under the config write lock, this sets bridge mode, the LAN interface also given to the
  // firewall, and the secret that Token() signs with.
  ConfigWriteLock l(svc.config);
  svc.config.network.mode = "bridge";
  svc.config.network.lan.interface = "qv-test-lan";
  svc.config.admin.secret = secret;
}

// Shutdown's Status is discarded. The members are then destroyed in reverse order, so the server
// goes before the services.
AdminStack::~AdminStack() { (void)server.Shutdown(); }

void AdminStack::Start() {
  // A failed listen throws, so the test stops at setup and sends no requests to a dead port.
  if (Status s = server.Start(); !s.ok()) throw std::runtime_error("admin stack server: " + s.message());
}

void AdminStack::SetStations(int leases, int macs) {
  std::string lines;
  for (int i = 0; i < leases; ++i)
    lines += "1781000000 aa:bb:cc:00:00:0" + std::to_string(i % 10) + " 10.0.0.5" + std::to_string(i) + " phone *\n";
  svc.dir.Write("dhcp.leases", lines);
  std::string neigh;
  for (int i = 0; i < macs; ++i)
    neigh += "10.0.0.5" + std::to_string(i) + " lladdr aa:bb:cc:00:01:0" + std::to_string(i % 10) + " REACHABLE\n";
  // The fake runner answers any command that contains "ip neigh show dev" with these lines.
  runner.ReplyWhenContains("ip neigh show dev", neigh);
}

std::string AdminStack::Token() const {
  auto t = GenerateToken("admin", secret);
  // A failed signing throws rather than sending a request without a usable token.
  if (!t.ok()) throw std::runtime_error("token: " + t.status().message());
  return *t;
}

HttpAnswer AdminStack::Admin(const std::string& method, const std::string& target, const std::string& body) {
  Headers h = {{"Authorization", "Bearer " + Token()}};
  // A Content-Type header is added only when there is a body.
  if (!body.empty()) h.emplace_back("Content-Type", "application/json");
  return HttpRequest(Port(), method, target, h, body);
}

HttpAnswer AdminStack::Open(const std::string& method, const std::string& target, const std::string& body,
                            const std::string& source, const Headers& headers) {
  Headers h = headers;
  if (!body.empty()) h.emplace_back("Content-Type", "application/json");
  // An empty source sends plainly; any other source sends from that address.
  if (source.empty()) return HttpRequest(Port(), method, target, h, body);
  return HttpRequestFrom(source, Port(), method, target, h, body);
}

}  // namespace qv::test
