// The operator's PPPoE routes (subscribers and the server) and the two
// internal routes the PPP hook scripts call.
//
// Administration routes, on the admin group behind the admin token:
//   GET    /subscribers                  every subscriber, newest first, passwords included
//   POST   /subscribers                  201 with the stored subscriber
//   PUT    /subscribers/{id}             the whitelisted keys of the body
//   DELETE /subscribers/{id}
//   POST   /subscribers/{id}/disconnect
//   GET    /pppoe/status                 the service's status map
//   POST   /pppoe/toggle                 {"enabled": bool}
//   GET    /pppoe/interfaces             ["<network.lan.interface>"]
//   PUT    /pppoe/config                 interface, ipPoolStart, ipPoolEnd, localIP
// Changes that return no record answer 200 {"success":"true"}; a service
// error answers 500 with its text (409 "username already exists" for a
// taken name at create); the texts of the 400 answers are in the .cpp. An
// update value that does not fit its column (a text where a number or a
// boolean belongs, a fraction, a number past 32 bits, null) answers 400
// "invalid request body" and changes nothing.
//
// Internal routes, on the root (no admin token), guarded by
// CheckInternalAuth (403 {"error":"unauthorized"}):
//   GET /api/internal/pppoe/ip-up?username=&ip=&interface=
//   GET /api/internal/pppoe/ip-down?username=&interface=
// Both answer 200 {"success":"true"} also for an unknown subscriber.
//
// The internal token is the admin-token secret as in effect after start-up;
// it is given once at construction and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "admin/admin_base.hpp"
#include "http/http.hpp"

namespace qv {

class Router;

class PPPoEAdminHandler {
 public:
  // base.PPPoE must be set.
  PPPoEAdminHandler(AdminBase& base, std::string internal_token)
      : base_(base), internal_token_(std::move(internal_token)) {}

  void RegisterAdminRoutes(Router& admin);
  void RegisterInternalRoutes(Router& root);

  Response ListSubscribers(Request& req);
  Response CreateSubscriber(Request& req);
  Response UpdateSubscriber(Request& req);
  Response DeleteSubscriber(Request& req);
  Response DisconnectSubscriber(Request& req);
  Response PPPoEStatus(Request& req);
  Response PPPoEToggle(Request& req);
  Response PPPoEInterfaces(Request& req);
  Response UpdatePPPoEConfig(Request& req);
  Response InternalIPUp(Request& req);
  Response InternalIPDown(Request& req);

 private:
  AdminBase& base_;
  const std::string internal_token_;
};

// The hook guard. With an empty token: only a loopback peer ("127.0.0.1" or
// "::1"). Otherwise the "X-Internal-Token" header, or when that is empty the
// "token" query parameter, must equal the token (constant time); an empty
// presented token never matches, wherever the request comes from.
bool CheckInternalAuth(const Request& req, std::string_view token);
bool IsLocalhost(const Request& req);

// The interface names this handler accepts: letters, digits, "_", "." and
// "-", 1 to 15 characters.
bool IsPPPoEInterfaceName(std::string_view name);

}  // namespace qv
