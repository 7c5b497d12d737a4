// The PPPoE subscriber record (table "subscribers", migration number 11).
//
// A subscriber counts as connected while PPPInterface is non-empty; a
// connect sets AssignedIP, PPPInterface and ConnectedAt together and every
// disconnect clears all three. Field names keep the record's documented
// names; the JSON keys are the documented camelCase keys.
//
// PoolIP is the fixed address the CHAP secrets file hands the subscriber.
// It is kept across rewrites of the file (a subscriber listed before it
// leaving never moves it), so a rewrite can never give a connected
// subscriber's address to somebody else. It is internal: not in the JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/time.hpp"

namespace qv {

struct Subscriber {
  uint32_t ID = 0;
  std::string Username;  // not null, unique; the PPP login name
  std::string Password;  // not null; plain text, written into chap-secrets
  std::string PlanName;
  int32_t SpeedUpKbps = 0;    // 0 = no limit
  int32_t SpeedDownKbps = 0;  // 0 = no limit
  int32_t MarketSpeedDownKbps = 0;
  int32_t MarketSpeedUpKbps = 0;
  Time ExpiresAt;            // end of the paid period; the zero Time is long past
  bool IsActive = true;      // default true
  std::string AssignedIP;    // "" when not connected
  std::string PPPInterface;  // "" when not connected
  int32_t VlanID = 0;
  std::optional<Time> ConnectedAt;  // null when not connected
  Time CreatedAt;
  Time UpdatedAt;
  std::string PoolIP;  // the fixed address of its chap-secrets line; "" before the first

  bool Connected() const { return !PPPInterface.empty(); }
  // Paid for at `now`: the expiry is a later instant (whatever offsets the
  // two were written with).
  bool PaidAt(const Time& now) const { return !ExpiresAt.IsZero() && ExpiresAt.instant > now.instant; }
};

template <class T>
struct TableDef;
template <class T>
const TableDef<T>& TableOf();
template <>
const TableDef<Subscriber>& TableOf<Subscriber>();

class TableList;
// The network library's tables (subscribers), for the migration
// (store/mapper.hpp).
void AddNetworkTables(TableList& tables);

void to_json(nlohmann::json& j, const Subscriber& r);

}  // namespace qv
