// Walled garden and site blocks: records, routes and the start-up restore;
// see domain_lists.hpp.
#include "admin/domain_lists.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include "admin/admin_base.hpp"
#include "core/log.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "network/firewall_manager.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv {

// The table definition is built once, on first call, and the same object is returned after that.
// The domain column's unique flag is what makes a repeated domain fail in Add with kKeyTaken.
template <>
const TableDef<WalledGarden>& TableOf<WalledGarden>() {
  static const TableDef<WalledGarden> t{"walled_gardens",
                                        {
                                            Col(&WalledGarden::ID, "id", kPrimaryKey),
                                            Col(&WalledGarden::Domain, "domain", kUnique | kNotNull),
                                            Col(&WalledGarden::IP, "ip"),
                                            Col(&WalledGarden::IsActive, "is_active", 0, true),
                                        }};
  return t;
}

// Site blocks have their own table, so one domain can be both in the walled garden and blocked.
template <>
const TableDef<SiteBlock>& TableOf<SiteBlock>() {
  static const TableDef<SiteBlock> t{"site_blocks",
                                     {
                                         Col(&SiteBlock::ID, "id", kPrimaryKey),
                                         Col(&SiteBlock::Domain, "domain", kUnique | kNotNull),
                                         Col(&SiteBlock::IP, "ip"),
                                         Col(&SiteBlock::IsActive, "is_active", 0, true),
                                     }};
  return t;
}

namespace {

// Both record types share this shape. "resolved" is not stored; it comes from the address, so a
// row saved with IP "" reads resolved false.
template <class R>
void RowJSON(nlohmann::json& j, const R& r) {
  j = nlohmann::json{
      {"id", r.ID}, {"domain", r.Domain}, {"ip", r.IP}, {"isActive", r.IsActive}, {"resolved", !r.IP.empty()}};
}

bool IsIPv4(const std::string& ip) {
  in_addr a{};
  return inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

}  // namespace

// These overloads are what json(row) in Add and arr.push_back(r) in List call to convert a row.
void to_json(nlohmann::json& j, const WalledGarden& r) { RowJSON(j, r); }
void to_json(nlohmann::json& j, const SiteBlock& r) { RowJSON(j, r); }

// What tells the twin lists apart.
struct DomainListHandler::Texts {
  // Member-function pointers into FirewallManager, called as (base_.Firewall.*t.add)(ip), so one
  // template body serves both sets.
  Status (FirewallManager::*add)(const std::string&);
  Status (FirewallManager::*remove)(const std::string&);
  bool flush_on_add;  // a block ends the flows already open to its address
  // The texts come in pairs: the first goes to the log, the second to the client in the 500
  // answer.
  const char* list_error;
  const char* list_failure;
  const char* add_error;
  const char* add_failure;
  const char* firewall_add_warning;
  const char* add_info;
  const char* delete_error;
  const char* delete_failure;
  const char* firewall_remove_warning;
  const char* delete_info;
};

namespace {

// A walled-garden entry only opens access, so no existing flow needs ending.
const DomainListHandler::Texts kWalledGardenTexts = {
    &FirewallManager::AddWalledGardenIP,
    &FirewallManager::RemoveWalledGardenIP,
    false,
    "admin: failed to list walled garden",
    "failed to list walled garden",
    "admin: failed to add walled garden entry",
    "failed to add walled garden entry",
    "admin: failed to add walled garden IP to firewall",
    "admin: walled garden entry added",
    "admin: failed to delete walled garden entry",
    "failed to delete walled garden entry",
    "admin: failed to remove walled garden IP from firewall",
    "admin: walled garden entry deleted",
};

// A site block flushes tracked connections after its address enters the set.
const DomainListHandler::Texts kSiteBlockTexts = {
    &FirewallManager::AddBlockedDomainIP,
    &FirewallManager::RemoveBlockedDomainIP,
    true,
    "admin: failed to list site blocks",
    "failed to list site blocks",
    "admin: failed to add site block",
    "failed to add site block",
    "admin: failed to add blocked site IP to firewall",
    "admin: site block added",
    "admin: failed to delete site block",
    "failed to delete site block",
    "admin: failed to remove blocked site IP from firewall",
    "admin: site block deleted",
};

}  // namespace

std::string DomainListHandler::Resolve(const std::string& domain) {
  // An address literal is its own answer.
  if (IsIPv4(domain)) return domain;
  // With no resolver function set, the look-up counts as failed and the row is saved unresolved.
  auto addrs = resolve_ ? resolve_(domain) : Result<std::vector<std::string>>(Status::Error("no resolver"));
  if (!addrs.ok()) {
    log::Warn("admin: domain lookup failed", {{"domain", domain}, {"error", addrs.status().message()}});
    return "";
  }
  // The sets hold IPv4 addresses: an IPv4 answer wins over an earlier IPv6 one.
  for (const auto& a : *addrs) {
    if (IsIPv4(a)) return a;
  }
  // With only IPv6 answers the first is kept, e.g. ["2001:db8::1", "2001:db8::2"] gives
  // "2001:db8::1"; an empty answer gives "".
  return addrs->empty() ? "" : addrs->front();
}

template <class R>
Response DomainListHandler::List(const Texts& t) {
  // No condition is given, so inactive rows are listed too.
  auto rows = Find<R>(base_.DB);
  if (!rows.ok()) {
    log::Error(t.list_error, {{"error", rows.status().message()}});
    return WriteError(500, t.list_failure);
  }
  json arr = json::array();
  for (const auto& r : *rows) arr.push_back(r);
  return WriteJSON(200, arr);
}

template <class R>
Response DomainListHandler::Add(Request& req, const Texts& t) {
  std::string domain;
  if (!DecodeJSON(req, {JField("domain", &domain)}).ok()) return WriteError(400, "invalid request body");
  if (domain.empty()) return WriteError(400, "domain is required");
  if (!IsHostName(domain)) return WriteError(400, "invalid domain name");

  R row;
  row.Domain = domain;
  // The look-up runs before Insert, so a slow resolver delays only this request and holds no
  // database work open.
  row.IP = Resolve(domain);
  row.IsActive = true;
  if (Status s = Insert(base_.DB, row); !s.ok()) {
    // The domain is unique in its list: the same text again is no fault.
    if (s.Is(kKeyTaken)) return WriteError(409, domain + " is already on the list");
    log::Error(t.add_error, {{"error", s.message()}});
    return WriteError(500, t.add_failure);
  }
  // An unresolved row is still saved and answered 201; it simply stays out of the firewall.
  if (!row.IP.empty()) {
    Status s = (base_.Firewall.*t.add)(row.IP);
    if (!s.ok()) {
      log::Warn(t.firewall_add_warning, {{"ip", row.IP}, {"error", s.message()}});
    } else if (t.flush_on_add) {
      // An injected end_flows_ takes precedence over the firewall's own FlushConntrack.
      Status f = end_flows_ ? end_flows_(row.IP) : base_.Firewall.FlushConntrack(row.IP);
      if (!f.ok()) {
        log::Warn("admin: failed to end open connections to a blocked site", {{"ip", row.IP}, {"error", f.message()}});
      }
    }
  }
  log::Info(t.add_info, {{"domain", row.Domain}, {"ip", row.IP}});
  return WriteJSON(201, json(row));
}

template <class R>
Response DomainListHandler::Remove(Request& req, const Texts& t) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return WriteError(400, "invalid ID");
  // The row is read before deleting it, to learn its address and domain. A failed read also
  // answers 404.
  auto row = First<R>(base_.DB, "id = ?", {static_cast<int64_t>(*id)});
  if (!row.ok()) return WriteError(404, "entry not found");
  if (auto d = Delete<R>(base_.DB, *id); !d.ok()) {
    log::Error(t.delete_error, {{"id", *id}, {"error", d.status().message()}});
    return WriteError(500, t.delete_failure);
  }
  if (!row->IP.empty()) {
    // Another row of this list with the same address still needs it. (A
    // failed count keeps the address: too open beats cutting a list short.)
    auto others = Count<R>(base_.DB, "ip = ? AND is_active = 1", {row->IP});
    if (others.ok() && *others == 0) {
      if (Status s = (base_.Firewall.*t.remove)(row->IP); !s.ok()) {
        log::Warn(t.firewall_remove_warning, {{"ip", row->IP}, {"error", s.message()}});
      }
    }
  }
  log::Info(t.delete_info, {{"id", *id}, {"domain", row->Domain}});
  // "success" is the string "true", not a JSON boolean.
  return WriteJSON(200, {{"success", "true"}});
}

namespace {

// The paths are relative to the admin group the router is given. Each one is bound to a member
// function of the handler passed to AddRoutes.
constexpr RouteEntry<DomainListHandler> kDomainListRoutes[] = {
    {"GET", "/walled-garden", &DomainListHandler::ListWalledGarden},
    {"POST", "/walled-garden", &DomainListHandler::AddWalledGarden},
    {"DELETE", "/walled-garden/{id}", &DomainListHandler::DeleteWalledGarden},
    {"GET", "/site-blocks", &DomainListHandler::ListSiteBlocks},
    {"POST", "/site-blocks", &DomainListHandler::AddSiteBlock},
    {"DELETE", "/site-blocks/{id}", &DomainListHandler::DeleteSiteBlock},
};

}  // namespace

void DomainListHandler::Register(Router& admin) { AddRoutes(admin, *this, kDomainListRoutes); }

// Each route only picks the record type and its Texts. The list routes ignore the request.
Response DomainListHandler::ListWalledGarden(Request&) { return List<WalledGarden>(kWalledGardenTexts); }
Response DomainListHandler::AddWalledGarden(Request& req) { return Add<WalledGarden>(req, kWalledGardenTexts); }
Response DomainListHandler::DeleteWalledGarden(Request& req) { return Remove<WalledGarden>(req, kWalledGardenTexts); }
Response DomainListHandler::ListSiteBlocks(Request&) { return List<SiteBlock>(kSiteBlockTexts); }
Response DomainListHandler::AddSiteBlock(Request& req) { return Add<SiteBlock>(req, kSiteBlockTexts); }
Response DomainListHandler::DeleteSiteBlock(Request& req) { return Remove<SiteBlock>(req, kSiteBlockTexts); }

namespace {

template <class R>
void RestoreList(Database& db, FirewallManager& fw, Status (FirewallManager::*add)(const std::string&),
                 const char* warn, const char* loaded) {
  // A failed query reads as no rows.
  auto rows = Find<R>(db, "is_active = 1");
  if (!rows.ok() || rows->empty()) return;
  for (const R& r : *rows) {
    // A row saved unresolved has no address to put back; it is skipped but still counted in
    // "loaded".
    if (r.IP.empty()) continue;
    if (Status s = (fw.*add)(r.IP); !s.ok()) startlog::Warn(warn, {{"ip", r.IP}, {"error", s.message()}});
  }
  // The count is the number of rows read, not the number of addresses the firewall accepted.
  startlog::Info(loaded, {{"count", static_cast<int64_t>(rows->size())}});
}

}  // namespace

void RestoreDomainLists(Database& db, FirewallManager& firewall) {
  // No connections are flushed here; restore only refills the sets.
  RestoreList<WalledGarden>(db, firewall, &FirewallManager::AddWalledGardenIP, "walled garden load",
                            "walled garden loaded");
  RestoreList<SiteBlock>(db, firewall, &FirewallManager::AddBlockedDomainIP, "site block load", "site blocks loaded");
}

}  // namespace qv
