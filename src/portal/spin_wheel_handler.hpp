// HTTP routes of the prize wheel.
//
// Portal routes (the client-identified group; the MAC is the one client
// identification found, never one from the body):
//   POST /api/portal/spin            200 the new history record; 400 "client
//                                    not identified"; 400 the service's refusal
//                                    ("spin wheel is disabled", "no spins
//                                    remaining today", "no prizes configured", ...)
//   GET  /api/portal/spin/remaining  200 {"remaining": n} (also while disabled);
//                                    400 "client not identified"
//   GET  /api/portal/spin/prizes     200 the active prizes by id; 500
//                                    "failed to fetch prizes: <cause>"
// Administration routes (the "/api/admin" group, behind the token):
//   GET    /spinwheel/prizes         200 every prize by id; 500 as above
//   POST   /spinwheel/prizes         201 the stored prize (always active, weight
//                                    below 1 stored 10); 400 "invalid request
//                                    body", "prize name is required", the
//                                    insert's failure
//   PUT    /spinwheel/prizes/{id}    a JSON object of column names and values
//                                    (see SpinWheelService::UpdatePrize); 200
//                                    {"status":"updated"}; 400 "invalid prize
//                                    ID", "invalid request body"; 404 "prize
//                                    not found"
//   DELETE /spinwheel/prizes/{id}    200 {"status":"deleted"}; 400 "invalid
//                                    prize ID"; 404 "prize not found"
//   GET    /spinwheel/history?mac=&limit=
//                                    200 newest first (limit 1-100, else 20 or
//                                    100); 500 "failed to fetch history: <cause>"
// Every stored prize change moves the portal data version.
#pragma once

#include "http/http.hpp"

namespace qv {

class Router;
class SpinWheelService;

class SpinWheelHandler {
 public:
  explicit SpinWheelHandler(SpinWheelService& svc) : svc_(svc) {}

  void RegisterPortalRoutes(Router& portal);
  void RegisterAdminRoutes(Router& admin);

  Response Spin(Request& req);
  Response SpinsRemaining(Request& req);
  Response PortalPrizes(Request& req);
  Response ListPrizes(Request& req);
  Response CreatePrize(Request& req);
  Response UpdatePrize(Request& req);
  Response DeletePrize(Request& req);
  Response GetHistory(Request& req);

 private:
  SpinWheelService& svc_;
};

}  // namespace qv
