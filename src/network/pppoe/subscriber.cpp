// The subscriber table and its JSON form; see subscriber.hpp.
#include "network/pppoe/subscriber.hpp"

#include <nlohmann/json.hpp>

#include "store/mapper.hpp"

namespace qv {

// Maps each Subscriber field to its column, with the flags for key, uniqueness, not-null and the
// automatic creation and update times.
template <>
const TableDef<Subscriber>& TableOf<Subscriber>() {
  // A function-local static: built once on the first call, with thread-safe initialisation, and
  // shared by every later call.
  static const TableDef<Subscriber> t{"subscribers",
                                      {
                                          Col(&Subscriber::ID, "id", kPrimaryKey),
                                          Col(&Subscriber::Username, "username", kUnique | kNotNull),
                                          Col(&Subscriber::Password, "password", kNotNull),
                                          Col(&Subscriber::PlanName, "plan_name"),
                                          Col(&Subscriber::SpeedUpKbps, "speed_up_kbps"),
                                          Col(&Subscriber::SpeedDownKbps, "speed_down_kbps"),
                                          Col(&Subscriber::MarketSpeedDownKbps, "market_speed_down_kbps", 0, 0),
                                          Col(&Subscriber::MarketSpeedUpKbps, "market_speed_up_kbps", 0, 0),
                                          Col(&Subscriber::ExpiresAt, "expires_at"),
                                          Col(&Subscriber::IsActive, "is_active", 0, true),
                                          Col(&Subscriber::AssignedIP, "assigned_ip"),
                                          Col(&Subscriber::PPPInterface, "ppp_interface"),
                                          Col(&Subscriber::VlanID, "vlan_id", 0, 0),
                                          Col(&Subscriber::ConnectedAt, "connected_at"),
                                          Col(&Subscriber::CreatedAt, "created_at", kCreatedAt),
                                          Col(&Subscriber::UpdatedAt, "updated_at", kUpdatedAt),
                                          Col(&Subscriber::PoolIP, "pool_ip"),
                                      }};
  return t;
}

void to_json(nlohmann::json& j, const Subscriber& r) {
  // pool_ip is left out of the JSON while the password is included; expiry and the times are
  // written in RFC 3339.
  j = {{"id", r.ID},
       {"username", r.Username},
       {"password", r.Password},
       {"planName", r.PlanName},
       {"speedUpKbps", r.SpeedUpKbps},
       {"speedDownKbps", r.SpeedDownKbps},
       {"marketSpeedDownKbps", r.MarketSpeedDownKbps},
       {"marketSpeedUpKbps", r.MarketSpeedUpKbps},
       {"expiresAt", r.ExpiresAt.Rfc3339()},
       {"isActive", r.IsActive},
       {"assignedIP", r.AssignedIP},
       {"pppInterface", r.PPPInterface},
       {"vlanId", r.VlanID},
       {"connectedAt", r.ConnectedAt ? nlohmann::json(r.ConnectedAt->Rfc3339()) : nlohmann::json(nullptr)},
       {"createdAt", r.CreatedAt.Rfc3339()},
       {"updatedAt", r.UpdatedAt.Rfc3339()}};
}

// Registers the subscriber table with the list the database uses to create its tables.
void AddNetworkTables(TableList& tables) { tables.Add<Subscriber>(11); }

}  // namespace qv
