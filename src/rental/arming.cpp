// Arming a tablet for the next coin, the coin dispatch offered by the coin
// worker of the machine's own acceptor, the conversion of a coin's pesos
// into seconds, and the rental rates.
#include <cmath>

#include "rental/service.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv::rental {

Result<ArmedSelection> Service::ArmForTablet(uint64_t tablet_id) {
  auto t = OnlineTablet(tablet_id);
  if (!t.ok()) return t.status();
  return arm_.Set(tablet_id);
}

std::pair<bool, Status> Service::ConsumeCoin(double pesos, int64_t coins) {
  std::lock_guard l(consume_mu_);
  if (!RentalEnabled()) return {false, Status()};
  std::optional<ArmedSelection> armed = arm_.Current();
  if (!armed) return {false, Status()};
  auto seconds = SecondsForPesos(pesos);
  if (!seconds.ok()) return {false, seconds.status()};
  if (*seconds < 1) return {false, Status()};  // buys nothing: the arming waits for a real coin
  auto t = GetTablet(armed->tablet_id);
  if (!t.ok()) return {false, t.status()};
  if (!*t || !(*t)->IsOnline) {
    arm_.ClearIf(*armed);
    return {false, Status()};
  }
  auto dispatched = Dispatch(armed->tablet_id, *seconds, pesos, coins);
  if (!dispatched.ok()) return {false, dispatched.status()};
  // This arming served its one coin; an arming the operator made meanwhile
  // stays for the next coin.
  arm_.ClearIf(*armed);
  return {true, Status()};
}

Result<int64_t> Service::SecondsForPesos(double pesos) {
  if (!(pesos > 0)) return int64_t{0};
  auto rate = Find<RentalRate>(db_, "is_active = ? AND amount_pesos = ? ORDER BY sort_order ASC, id ASC LIMIT 1",
                               {int64_t{1}, pesos});
  if (!rate.ok()) return rate.status();
  if (!rate->empty()) {
    int64_t total = rate->front().TotalSeconds();
    if (total > kMaxSeconds) return Status::Invalid("seconds out of range");
    return total;
  }
  const int64_t flat = FlatSecondsPerPeso();
  if (flat <= 0) return int64_t{0};
  const double seconds = std::round(pesos * static_cast<double>(flat));  // halves away from zero
  if (!(seconds <= static_cast<double>(kMaxSeconds))) return Status::Invalid("seconds out of range");
  return static_cast<int64_t>(seconds);
}

Result<std::vector<RentalRate>> Service::ListRates() {
  return Find<RentalRate>(db_, "ORDER BY sort_order ASC, amount_pesos ASC, id ASC");
}

Status Service::CreateRate(RentalRate& rate) {
  if (!(rate.AmountPesos > 0)) return Status::Invalid("amount_pesos must be positive");
  if (rate.DurationSecs <= 0) return Status::Invalid("duration_secs must be positive");
  const Time now = Now();
  rate.CreatedAt = now;
  rate.UpdatedAt = now;
  return Insert(db_, rate);
}

Status Service::UpdateRate(const RentalRate& rate) {
  if (rate.ID == 0) return Status::Invalid("id required");
  // Every column is set, zeros included: an absent key clears its column.
  return UpdateColumns<RentalRate>(db_, rate.ID,
                                   {{"amount_pesos", rate.AmountPesos},
                                    {"duration_secs", int64_t{rate.DurationSecs}},
                                    {"bonus_secs", int64_t{rate.BonusSecs}},
                                    {"label", rate.Label},
                                    {"sort_order", int64_t{rate.SortOrder}},
                                    {"is_active", int64_t{rate.IsActive ? 1 : 0}},
                                    {"updated_at", Now().StoredText()}})
      .status();
}

Status Service::DeleteRate(uint64_t id) { return Delete<RentalRate>(db_, id).status(); }

}  // namespace qv::rental
