// The update routes; see update_handler.hpp.
#include "admin/maintenance/update_handler.hpp"

#include "admin/maintenance/updater.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"

namespace qv {
namespace {

// Each entry pairs a method and path with the member that answers it, and Register hands the whole
// table to the admin router in one call.
constexpr RouteEntry<UpdateHandler> kUpdateRoutes[] = {
    {"GET", "/update/check", &UpdateHandler::CheckUpdate},
    {"POST", "/update/install", &UpdateHandler::InstallUpdate},
    {"GET", "/update/progress", &UpdateHandler::UpdateProgress},
    {"POST", "/update/rollback", &UpdateHandler::Rollback},
};

}  // namespace

void UpdateHandler::Register(Router& admin) { AddRoutes(admin, *this, kUpdateRoutes); }

Response UpdateHandler::CheckUpdate(Request&) {
  // Without an updater the check still answers 200, so the caller reads the reason from "error"
  // next to "available": false and not from the status code.
  if (base_.Updater == nullptr) return WriteJSON(200, {{"available", false}, {"error", "updater not configured"}});
  return WriteOrderedJSON(200, base_.Updater->CheckUpdate().ToJson());
}

Response UpdateHandler::InstallUpdate(Request& req) {
  if (base_.Updater == nullptr) return WriteError(400, "updater not configured");
  std::string version;
  if (!DecodeJSON(req, {JField("version", &version)}).ok() || version.empty())
    return WriteError(400, "version is required");
  // Returns at once, because the install runs on the updater's task. This 200 only says the
  // install was queued; a busy updater or an unknown version shows up later, in the progress or
  // the log.
  base_.Updater->StartInstall(version);
  return WriteJSON(200, {{"status", "started"}, {"version", version}});
}

Response UpdateHandler::UpdateProgress(Request&) {
  if (base_.Updater == nullptr) return WriteJSON(200, {{"status", "idle"}});
  return WriteOrderedJSON(200, base_.Updater->Progress().ToJson());
}

Response UpdateHandler::Rollback(Request&) {
  if (base_.Updater == nullptr) return WriteError(400, "updater not configured");
  // Every failure of the rollback is 500, "no previous version" included.
  if (Status s = base_.Updater->Rollback(); !s.ok()) return WriteError(s, {kAnyFailureIs500});
  return WriteJSON(200, {{"success", "true"}, {"message", "rolled back to previous version; restarting..."}});
}

}  // namespace qv
