// The operator's first screens: the dashboard, the live sessions with their
// per-session actions (kick, pause, resume, extend, transfer) and the client
// list with block and unblock. Routes on the admin group (behind the token):
//   GET  /dashboard                 counts, today's revenue, the 8-day chart,
//                                   the access-point warning, on-hand cash
//   GET  /sessions                  active session rows, newest first, each
//                                   with its client row under "client"
//   POST /sessions/{mac}/kick|pause|resume
//   POST /sessions/{mac}/extend     {"minutes": integer > 0}
//   POST /sessions/{mac}/transfer   {"newMac", "newIp"}
//   GET  /clients?page=&limit=      {"clients", "total", "page", "limit"}
//   POST /clients/{mac}/block|unblock
//
// A {mac} (and "newMac") must pass IsValidMAC, else 400 "invalid MAC
// address" ("invalid target MAC address"), and is used in canonical form.
// A refusal of the session table answers 422 with its own text. "Today" is
// the local day of the handler's clock, compared with the first ten
// characters of the stored times (never SQLite's UTC DATE()). The handler
// keeps no state; the session operations take the session table's lock.
#pragma once

#include "admin/admin_base.hpp"
#include "core/clock.hpp"
#include "http/http.hpp"

namespace qv {

class Router;

// The dashboard's warning when every station shows one MAC (an access point
// in router mode in front of the machine).
inline constexpr const char* kSingleMacWarning =
    "All clients appear as a single MAC address. Your AP may be in router mode — move the cable to a LAN port and "
    "disable the AP's DHCP server.";

class DashboardHandler {
 public:
  explicit DashboardHandler(AdminBase& base, const Clock& clock = RealClock()) : base_(base), clock_(clock) {}

  void Register(Router& admin);

  Response Dashboard(Request& req);
  Response ListSessions(Request& req);
  Response KickSession(Request& req);
  Response PauseSession(Request& req);
  Response ResumeSession(Request& req);
  Response ExtendSession(Request& req);
  Response TransferSession(Request& req);
  Response ListClients(Request& req);
  Response BlockClient(Request& req);
  Response UnblockClient(Request& req);

 private:
  Response SetBlocked(Request& req, bool blocked);

  AdminBase& base_;
  const Clock& clock_;
};

}  // namespace qv
