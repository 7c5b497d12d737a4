// The schedule routes of the administration API ("/api/admin" group,
// behind the admin token), over the admin base's database:
//
//   GET    /schedules       200 every row, in database order; 500 "failed to list schedules"
//   POST   /schedules       {"action","cronExpr"}: 201 the new active row;
//                           400 "invalid request body"; 400 "action must be
//                           'reboot' or 'backup'" (checked first, exact case);
//                           400 "cronExpr is required"; 500 "failed to create schedule"
//   DELETE /schedules/{id}  200 {"success":"true"}; 400 "invalid schedule ID";
//                           404 "schedule not found"; 500 "failed to delete schedule"
//
// The expression is not parsed here: the scheduler tests it on every tick
// and warns about what it cannot read. Rows take effect at the scheduler's
// next start (the next start of the program).
#pragma once

#include "admin/admin_base.hpp"
#include "http/http.hpp"

namespace qv {

class Router;

class ScheduleHandler {
 public:
  explicit ScheduleHandler(AdminBase& base) : base_(base) {}

  void Register(Router& admin);

  Response ListSchedules(Request& req);
  Response CreateSchedule(Request& req);
  Response DeleteSchedule(Request& req);

 private:
  AdminBase& base_;
};

}  // namespace qv
