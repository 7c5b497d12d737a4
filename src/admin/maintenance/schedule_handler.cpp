// The schedule routes; see schedule_handler.hpp.
#include "admin/maintenance/schedule_handler.hpp"

#include "admin/maintenance/schedule.hpp"
#include "core/log.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "store/mapper.hpp"

namespace qv {
namespace {

// Each entry binds an HTTP method and path to the member function that serves it. "{id}" is read
// back with req.Param("id").
constexpr RouteEntry<ScheduleHandler> kScheduleRoutes[] = {
    {"GET", "/schedules", &ScheduleHandler::ListSchedules},
    {"POST", "/schedules", &ScheduleHandler::CreateSchedule},
    {"DELETE", "/schedules/{id}", &ScheduleHandler::DeleteSchedule},
};

}  // namespace

// Adds the three routes to the admin router that the caller passes in.
void ScheduleHandler::Register(Router& admin) { AddRoutes(admin, *this, kScheduleRoutes); }

Response ScheduleHandler::ListSchedules(Request&) {
  // Ordering by id keeps the listing in a stable order from one call to the next.
  auto rows = Find<Schedule>(base_.DB, "ORDER BY id");
  if (!rows.ok()) {
    log::Error("admin: failed to list schedules", {{"error", rows.status().message()}});
    return WriteError(500, "failed to list schedules");
  }
  // Starting from an explicit array makes an empty table come out as [] rather than null.
  json arr = json::array();
  for (const auto& r : *rows) arr.push_back(r);
  return WriteJSON(200, arr);
}

Response ScheduleHandler::CreateSchedule(Request& req) {
  std::string action, expr;
  if (!DecodeJSON(req, {JField("action", &action), JField("cronExpr", &expr)}).ok())
    return WriteError(400, "invalid request body");
  // Only these two actions are accepted. The cron expression is only checked for being empty here;
  // it is not parsed, so a malformed one is still stored.
  if (action != "reboot" && action != "backup") return WriteError(400, "action must be 'reboot' or 'backup'");
  if (expr.empty()) return WriteError(400, "cronExpr is required");
  Schedule s;
  s.Action = action;
  s.CronExpr = expr;
  s.IsActive = true;
  if (Status st = Insert(base_.DB, s); !st.ok()) {
    log::Error("admin: failed to create schedule", {{"error", st.message()}});
    return WriteError(500, "failed to create schedule");
  }
  log::Info("admin: schedule created", {{"id", s.ID}, {"action", s.Action}, {"cron", s.CronExpr}});
  return WriteJSON(201, json(s));
}

Response ScheduleHandler::DeleteSchedule(Request& req) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return WriteError(400, "invalid schedule ID");
  // n is the count of rows removed. Zero means no schedule had that id, which is answered with 404
  // instead of success.
  auto n = Delete<Schedule>(base_.DB, *id);
  if (!n.ok()) {
    log::Error("admin: failed to delete schedule", {{"id", *id}, {"error", n.status().message()}});
    return WriteError(500, "failed to delete schedule");
  }
  if (*n == 0) return WriteError(404, "schedule not found");
  log::Info("admin: schedule deleted", {{"id", *id}});
  // The value of "success" is the string "true", not a JSON boolean.
  return WriteJSON(200, {{"success", "true"}});
}

}  // namespace qv
