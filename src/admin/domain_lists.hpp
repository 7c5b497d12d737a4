// The operator's two domain lists and their routes (admin group, behind the
// admin token):
//
//   walled garden  domains every client may reach without paying
//                  (table walled_gardens, firewall set walled_garden)
//   site blocks    domains nobody behind the machine may reach
//                  (table site_blocks, firewall set blocked_sites)
//
//   GET    /walled-garden       200 every row           500 "failed to list walled garden"
//   POST   /walled-garden       201 the new row         400 "invalid request body", "domain is required",
//                                                       "invalid domain name"; 409 "<domain> is already on
//                                                       the list"; 500 "failed to add walled garden entry"
//   DELETE /walled-garden/{id}  200 {"success":"true"}  400 "invalid ID"; 404 "entry not found";
//                                                       500 "failed to delete walled garden entry"
//   GET    /site-blocks         the same, "failed to list site blocks"
//   POST   /site-blocks         "failed to add site block"
//   DELETE /site-blocks/{id}    "failed to delete site block"
//
// A row holds the domain exactly as sent (a host name or an address
// literal; nothing else is accepted, so no text of nft's syntax ever gets
// near a command) and the one address found when it was added: the first
// IPv4 address of the answer (the sets hold IPv4), else the first address,
// else "" when the look-up failed or timed out (no error; the row's
// "resolved" is then false and its address is in no set: the screen says so,
// and deleting and adding the row once the name resolves puts it there).
// The look-up runs before any database or firewall work, holds no lock and
// is bounded by the resolver's time-out (network/resolver.hpp).
//
// The row is the record of truth: a refusal of the firewall is only warned.
// A deleted row's address leaves its set only when no other row of the same
// list still has it. A new site block also ends the tracked connections of
// its address, so a flow that was already open cannot outlive the block.
// Start-up puts the addresses of the active rows back (RestoreDomainLists).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"
#include "network/resolver.hpp"

namespace qv {

struct AdminBase;
class Database;
class FirewallManager;
class Router;

// Records (field names keep the data model's names).
struct WalledGarden {
  uint64_t ID = 0;
  std::string Domain;    // <= 255, not null, unique
  std::string IP;        // <= 45, "" when unresolved
  bool IsActive = true;  // default true
};

struct SiteBlock {
  uint64_t ID = 0;
  std::string Domain;
  std::string IP;
  bool IsActive = true;
};

// Migration numbers 8 and 9.
template <class T>
struct TableDef;
template <class T>
const TableDef<T>& TableOf();
template <>
const TableDef<WalledGarden>& TableOf<WalledGarden>();
template <>
const TableDef<SiteBlock>& TableOf<SiteBlock>();

// {"id", "domain", "ip", "isActive", "resolved": the look-up found an address}
void to_json(nlohmann::json& j, const WalledGarden& r);
void to_json(nlohmann::json& j, const SiteBlock& r);

class DomainListHandler {
 public:
  // Ends the tracked connections of one address (a new site block's).
  using EndFlows = std::function<Status(const std::string& ip)>;

  // end_flows empty: the firewall's FlushConntrack.
  DomainListHandler(AdminBase& base, HostResolver resolve, EndFlows end_flows = nullptr)
      : base_(base), resolve_(std::move(resolve)), end_flows_(std::move(end_flows)) {}

  void Register(Router& admin);

  Response ListWalledGarden(Request& req);
  Response AddWalledGarden(Request& req);
  Response DeleteWalledGarden(Request& req);
  Response ListSiteBlocks(Request& req);
  Response AddSiteBlock(Request& req);
  Response DeleteSiteBlock(Request& req);

  struct Texts;  // what tells the twin lists apart (domain_lists.cpp)

 private:
  template <class R>
  Response List(const Texts& t);
  template <class R>
  Response Add(Request& req, const Texts& t);
  template <class R>
  Response Remove(Request& req, const Texts& t);
  std::string Resolve(const std::string& domain);

  AdminBase& base_;
  HostResolver resolve_;
  EndFlows end_flows_;
};

// Start-up: the address of every active row of both lists back into its set
// (walled garden first). Failures are logged on the start-up log ("walled
// garden load" / "site block load" {ip, error}) and the loop goes on; "walled
// garden loaded" / "site blocks loaded" {count: rows read} when there were
// rows. A failed query reads as no rows.
void RestoreDomainLists(Database& db, FirewallManager& firewall);

}  // namespace qv
