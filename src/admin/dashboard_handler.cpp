// Dashboard, sessions and clients; see dashboard_handler.hpp.
#include "admin/dashboard_handler.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "network/network_manager.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

// Each figure is read independently, so one failed query yields 0 or an empty value for that field
// while the rest still report.
Response DashboardHandler::Dashboard(Request&) {
  Database& db = base_.DB;
  // No read stops the answer: a failed one leaves its figure at 0 or empty.
  const int64_t active = Count<Session>(db, "is_active = 1").value_or(0);
  const int64_t clients = Count<Client>(db).value_or(0);

  // Today's local day text drives both the revenue filter and the chart's start date.
  const std::string today = LocalDayText(clock_.Now());
  double revenue = 0;
  // Completed transactions whose created_at begins with today's day text; COALESCE makes a day
  // with none sum to 0 rather than NULL.
  Status sum = db.Query(
      "SELECT COALESCE(SUM(amount_pesos), 0) FROM transactions WHERE status = ? AND substr(created_at, 1, 10) = ?",
      {std::string("completed"), today}, [&](const Row& r) { revenue = r.Real(0); });
  // Resets revenue so a failed query reports 0 whatever the callback may have set.
  if (!sum.ok()) revenue = 0;

  json chart = json::array();
  // Seven days back from today; if AddToDate fails the chart starts at today.
  const std::string week_ago = AddToDate(today, 0, 0, -7).value_or(today);
  // Rows dated from seven days back onward, oldest first; a failed read leaves the chart empty.
  if (auto rows = Find<SalesDaily>(db, "date >= ? ORDER BY date ASC", {week_ago}); rows.ok()) {
    for (const auto& r : *rows) chart.push_back(r);
  }

  std::string warning;
  // Example: three clients seen but only one distinct MAC triggers the warning; a failed status
  // read leaves it empty.
  if (auto st = base_.Network.GetStatus(); st.ok() && st->uniqueMacCount <= 1 && st->clientCount >= 2) {
    warning = kSingleMacWarning;
  }
  // GetOnHandCash is optional; without it the dashboard reports 0.
  const double on_hand = base_.GetOnHandCash ? base_.GetOnHandCash() : 0.0;

  return WriteJSON(200, json{{"activeSessions", active},
                             {"totalClients", clients},
                             {"todayRevenue", revenue},
                             {"revenueChart", std::move(chart)},
                             {"apWarning", warning},
                             {"onHandCash", on_hand}});
}

Response DashboardHandler::ListSessions(Request&) {
  Database& db = base_.DB;
  // Both reads go through this one acquired connection.
  Conn c = db.Acquire();
  auto sessions = Find<Session>(c, "is_active = 1 ORDER BY started_at DESC, id DESC");
  if (!sessions.ok()) {
    log::Error("admin: failed to list sessions", {{"error", sessions.status().message()}});
    return WriteError(500, "failed to list sessions");
  }
  // Owners of active sessions are fetched in one query rather than one lookup per session.
  auto owners = Find<Client>(c, "id IN (SELECT client_id FROM sessions WHERE is_active = 1)");
  if (!owners.ok()) {
    log::Error("admin: failed to list sessions", {{"error", owners.status().message()}});
    return WriteError(500, "failed to list sessions");
  }
  // Pointers into *owners stay valid because that vector is not modified while the map is used.
  std::map<uint64_t, const Client*> by_id;
  for (const auto& cl : *owners) by_id[cl.ID] = &cl;
  json out = json::array();
  for (auto& s : *sessions) {
    // A session whose client row is missing is still listed, just without its client.
    if (auto it = by_id.find(s.ClientID); it != by_id.end()) s.client = *it->second;
    out.push_back(s);
  }
  return WriteJSON(200, out);
}

namespace {

// One per-session action: the log texts of its outcome.
struct SessionAction {
  const char* done;
  const char* failed;
};

// Shared by kick, pause and resume: a failing Status is logged and answered as its own error;
// success gives the standard success body.
Response AnswerAction(const Status& s, const std::string& mac, const SessionAction& a) {
  if (!s.ok()) {
    log::Warn(a.failed, {{"mac", mac}, {"error", s.message()}});
    return WriteError(s);
  }
  log::Info(a.done, {{"mac", mac}});
  return WriteSuccess();
}

}  // namespace

Response DashboardHandler::KickSession(Request& req) {
  auto mac = MacParam(req);
  if (!mac) return WriteError(400, "invalid MAC address");
  return AnswerAction(base_.SessionMgr.KickSession(*mac), *mac, {"admin: session kicked", "admin: kick failed"});
}

Response DashboardHandler::PauseSession(Request& req) {
  auto mac = MacParam(req);
  if (!mac) return WriteError(400, "invalid MAC address");
  return AnswerAction(base_.SessionMgr.PauseSession(*mac), *mac, {"admin: session paused", "admin: pause failed"});
}

Response DashboardHandler::ResumeSession(Request& req) {
  auto mac = MacParam(req);
  if (!mac) return WriteError(400, "invalid MAC address");
  return AnswerAction(base_.SessionMgr.ResumeSession(*mac), *mac, {"admin: session resumed", "admin: resume failed"});
}

Response DashboardHandler::ExtendSession(Request& req) {
  auto mac = MacParam(req);
  if (!mac) return WriteError(400, "invalid MAC address");
  int32_t minutes = 0;
  if (!DecodeJSON(req, {JField("minutes", &minutes)}).ok()) return WriteError(400, "invalid request body");
  // A body that leaves minutes at 0 or gives a negative value gets 400 before the session manager
  // is called.
  if (minutes <= 0) return WriteError(400, "minutes must be positive");
  if (Status s = base_.SessionMgr.ExtendSession(*mac, minutes); !s.ok()) {
    log::Warn("admin: extend failed", {{"mac", *mac}, {"minutes", minutes}, {"error", s.message()}});
    return WriteError(s);
  }
  log::Info("admin: session extended", {{"mac", *mac}, {"minutes", minutes}});
  return WriteSuccess();
}

Response DashboardHandler::TransferSession(Request& req) {
  auto mac = MacParam(req);
  if (!mac) return WriteError(400, "invalid MAC address");
  std::string new_mac_text, new_ip;
  if (!DecodeJSON(req, {JField("newMac", &new_mac_text), JField("newIp", &new_ip)}).ok())
    return WriteError(400, "invalid request body");
  // The target becomes a key of the session table: canonical, or the
  // client's own requests (identified in canonical form) would never find it.
  auto new_mac = CanonicalMAC(new_mac_text);
  if (!new_mac) return WriteError(400, "invalid target MAC address");
  // new_ip is passed on as given; only the target MAC is validated here.
  if (Status s = base_.SessionMgr.AutoTransferSession(*mac, *new_mac, new_ip); !s.ok()) {
    log::Warn("admin: transfer session failed", {{"mac", *mac}, {"newMac", *new_mac}, {"error", s.message()}});
    return WriteError(s);
  }
  log::Info("admin: session transferred", {{"from", *mac}, {"to", *new_mac}});
  return WriteSuccess();
}

Response DashboardHandler::ListClients(Request& req) {
  const Page page = ParsePagination(req);
  Database& db = base_.DB;
  // total is counted separately; a failed count reports 0 while the page is still listed.
  const int64_t total = Count<Client>(db).value_or(0);
  // Most recently seen first; id keeps the order stable between pages when last_seen ties.
  auto rows = Find<Client>(db, "ORDER BY last_seen DESC, id DESC LIMIT ? OFFSET ?", {page.limit, page.Offset()});
  if (!rows.ok()) {
    log::Error("admin: failed to list clients", {{"error", rows.status().message()}});
    return WriteError(500, "failed to list clients");
  }
  json list = json::array();
  for (const auto& c : *rows) list.push_back(c);
  return WriteJSON(200,
                   json{{"clients", std::move(list)}, {"total", total}, {"page", page.page}, {"limit", page.limit}});
}

// Shared by block and unblock; `blocked` picks the stored flag, the log and error texts, and
// whether the session is kicked.
Response DashboardHandler::SetBlocked(Request& req, bool blocked) {
  auto mac = MacParam(req);
  if (!mac) return WriteError(400, "invalid MAC address");
  // One update by MAC; last_seen is stamped as on every update of the row.
  auto changed = base_.DB.Exec("UPDATE clients SET is_blocked = ?, last_seen = ? WHERE mac = ?",
                               {int64_t{blocked ? 1 : 0}, Time::Now(clock_).StoredText(), *mac});
  if (!changed.ok()) {
    log::Error(blocked ? "admin: block client failed" : "admin: unblock client failed",
               {{"mac", *mac}, {"error", changed.status().message()}});
    return WriteError(500, blocked ? "failed to block client" : "failed to unblock client");
  }
  // Exec yields the number of changed rows; 0 means no client row has this MAC.
  if (*changed == 0) return WriteError(404, "client not found");
  // The kick's Status is discarded, so blocking answers success whatever the kick returns.
  if (blocked) {
    // A client without a live session is blocked all the same.
    (void)base_.SessionMgr.KickSession(*mac);
    log::Info("admin: client blocked", {{"mac", *mac}});
  } else {
    log::Info("admin: client unblocked", {{"mac", *mac}});
  }
  return WriteSuccess();
}

Response DashboardHandler::BlockClient(Request& req) { return SetBlocked(req, true); }
Response DashboardHandler::UnblockClient(Request& req) { return SetBlocked(req, false); }

namespace {

constexpr RouteEntry<DashboardHandler> kDashboardRoutes[] = {
    {"GET", "/dashboard", &DashboardHandler::Dashboard},
    {"GET", "/sessions", &DashboardHandler::ListSessions},
    {"POST", "/sessions/{mac}/kick", &DashboardHandler::KickSession},
    {"POST", "/sessions/{mac}/pause", &DashboardHandler::PauseSession},
    {"POST", "/sessions/{mac}/resume", &DashboardHandler::ResumeSession},
    {"POST", "/sessions/{mac}/extend", &DashboardHandler::ExtendSession},
    {"POST", "/sessions/{mac}/transfer", &DashboardHandler::TransferSession},
    {"GET", "/clients", &DashboardHandler::ListClients},
    {"POST", "/clients/{mac}/block", &DashboardHandler::BlockClient},
    {"POST", "/clients/{mac}/unblock", &DashboardHandler::UnblockClient},
};

}  // namespace

// All routes go onto the admin router given, bound to this instance.
void DashboardHandler::Register(Router& admin) { AddRoutes(admin, *this, kDashboardRoutes); }

}  // namespace qv
