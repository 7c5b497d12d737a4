// The update routes of the administration API ("/api/admin" group, behind
// the admin token), over the admin base's updater (which may be absent):
//
//   GET  /update/check     200 UpdateInfo; without an updater
//                          200 {"available": false, "error": "updater not configured"}
//   POST /update/install   {"version"}: 200 {"status":"started","version"}, the
//                          installation then runs on the updater's task (its
//                          refusals show in the progress and the log only);
//                          400 "updater not configured"; 400 "version is required"
//   GET  /update/progress  200 UpdateProgress; without an updater {"status":"idle"}
//   POST /update/rollback  200 {"success":"true","message":"rolled back to previous
//                          version; restarting..."}; 500 the rollback's error;
//                          400 "updater not configured"
#pragma once

#include "admin/admin_base.hpp"
#include "http/http.hpp"

namespace qv {

class Router;

class UpdateHandler {
 public:
  explicit UpdateHandler(AdminBase& base) : base_(base) {}

  void Register(Router& admin);

  Response CheckUpdate(Request& req);
  Response InstallUpdate(Request& req);
  Response UpdateProgress(Request& req);
  Response Rollback(Request& req);

 private:
  AdminBase& base_;
};

}  // namespace qv
