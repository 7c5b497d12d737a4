// SpinWheelService: the prize and history tables, the allowance and the draw.
#include "portal/spin_wheel_service.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "store/config.hpp"
#include "store/database.hpp"

namespace qv {

// The name strings are the SQL column names that this file's query texts (is_active, client_mac,
// spun_at) refer to, so renaming one here means changing those queries too.
template <>
const TableDef<SpinWheelPrize>& TableOf<SpinWheelPrize>() {
  // A function-local static is built once, on the first call; C++ makes that first initialisation
  // safe when several threads arrive together.
  static const TableDef<SpinWheelPrize> t{"spin_wheel_prizes",
                                          {
                                              Col(&SpinWheelPrize::ID, "id", kPrimaryKey),
                                              Col(&SpinWheelPrize::Name, "name", kNotNull),
                                              Col(&SpinWheelPrize::Type, "type"),
                                              Col(&SpinWheelPrize::Value, "value"),
                                              Col(&SpinWheelPrize::Weight, "weight", 0, 10),
                                              Col(&SpinWheelPrize::Color, "color"),
                                              Col(&SpinWheelPrize::IsActive, "is_active", 0, true),
                                          }};
  return t;
}

template <>
const TableDef<SpinWheelHistory>& TableOf<SpinWheelHistory>() {
  static const TableDef<SpinWheelHistory> t{"spin_wheel_histories",
                                            {
                                                Col(&SpinWheelHistory::ID, "id", kPrimaryKey),
                                                Col(&SpinWheelHistory::ClientMAC, "client_mac", kIndex),
                                                Col(&SpinWheelHistory::PrizeID, "prize_id"),
                                                Col(&SpinWheelHistory::PrizeName, "prize_name"),
                                                Col(&SpinWheelHistory::PrizeType, "prize_type"),
                                                Col(&SpinWheelHistory::Value, "value"),
                                                Col(&SpinWheelHistory::SpunAt, "spun_at", kIndex),
                                            }};
  return t;
}

// The JSON keys are camelCase ("isActive"), while UpdatePrize takes the column names
// ("is_active"), so a client cannot send a serialised prize back to UpdatePrize unchanged.
void to_json(nlohmann::json& j, const SpinWheelPrize& p) {
  j = {{"id", p.ID},         {"name", p.Name},   {"type", p.Type},        {"value", p.Value},
       {"weight", p.Weight}, {"color", p.Color}, {"isActive", p.IsActive}};
}

void to_json(nlohmann::json& j, const SpinWheelHistory& h) {
  // SpunAt goes out as RFC 3339 text, not as the stored column form that RemainingLocked compares
  // with substr.
  j = {{"id", h.ID},
       {"clientMac", h.ClientMAC},
       {"prizeId", h.PrizeID},
       {"prizeName", h.PrizeName},
       {"prizeType", h.PrizeType},
       {"value", h.Value},
       {"spunAt", h.SpunAt.Rfc3339()}};
}

// db, cfg and clock are kept as references, so each must outlive the service; only the draw
// function is owned.
SpinWheelService::SpinWheelService(Database& db, Config& cfg, const Clock& clock, UniformDraw draw)
    : db_(db), cfg_(cfg), clock_(clock), draw_(std::move(draw)) {}

// Clamps the configured allowance, read under the config read lock: dailySpins 0 or -3 gives 1,
// and 5 gives 5.
int SpinWheelService::AllowedPerDay() {
  ConfigReadLock l(cfg_);
  return cfg_.spinWheel.dailySpins < 1 ? 1 : cfg_.spinWheel.dailySpins;
}

// The caller must hold spin_mu_, because Spin relies on the count and its own insert happening as
// one step.
int SpinWheelService::RemainingLocked(const std::string& mac, int allowed) {
  // The date part of the stored local time is the spin's local day.
  auto n =
      Count<SpinWheelHistory>(db_, "client_mac = ? AND substr(spun_at, 1, 10) = ?", {mac, LocalDayText(clock_.Now())});
  // A failed count is read as no spins yet, so a database error grants the full allowance rather
  // than refusing the spin.
  const int64_t spun = n.ok() ? *n : 0;
  const int64_t left = int64_t{allowed} - spun;
  // Allowed 3 with 5 spins recorded (for example after the allowance was lowered) gives -2, which
  // is returned as 0.
  return left < 0 ? 0 : static_cast<int>(left);
}

int SpinWheelService::GetSpinsRemaining(const std::string& mac) {
  const int allowed = AllowedPerDay();
  // The allowance is read, and the config lock released, before spin_mu_ is taken, so this method
  // never holds both locks at once.
  std::lock_guard l(spin_mu_);
  return RemainingLocked(mac, allowed);
}

// Weights {15, 10, 10, 5, 60} sum to 100 and r comes from [0, 100): r = 20 passes running totals
// 15 and then 25, so index 1 wins; r = 99 reaches index 4. A prize with weight 0 never wins,
// because the running total does not rise at it.
Result<size_t> SpinWheelService::WeightedPick(const std::vector<SpinWheelPrize>& prizes, const UniformDraw& draw) {
  int64_t sum = 0;
  for (const auto& p : prizes) sum += p.Weight;
  // When the sum is below 1 the draw is not called at all, since a draw needs a bound of at least
  // 1.
  if (sum < 1) return size_t{0};
  auto r = draw(static_cast<uint64_t>(sum));
  if (!r.ok()) return r.status();
  int64_t running = 0;
  for (size_t i = 0; i < prizes.size(); ++i) {
    running += prizes[i].Weight;
    if (running > static_cast<int64_t>(*r)) return i;
  }
  // Returns the last index if no running total passed r.
  return prizes.size() - 1;
}

Result<SpinWheelHistory> SpinWheelService::Spin(const std::string& mac) {
  if (mac.empty()) return qv::Status::Invalid("client MAC is required");
  // The enabled flag and the allowance are read under one config read lock, so they come from the
  // same configuration.
  int allowed;
  {
    ConfigReadLock l(cfg_);
    if (!cfg_.spinWheel.enabled) return qv::Status::Invalid("spin wheel is disabled");
    allowed = cfg_.spinWheel.dailySpins < 1 ? 1 : cfg_.spinWheel.dailySpins;
  }
  // Held from the count through the insert, so two simultaneous spins from one MAC with one spin
  // left cannot both pass the check.
  std::lock_guard l(spin_mu_);
  if (RemainingLocked(mac, allowed) < 1) return qv::Status::Invalid("no spins remaining today");
  // is_active is stored as 1 or 0, the same form UpdatePrize writes.
  auto prizes = Find<SpinWheelPrize>(db_, "is_active = ?", {int64_t{1}});
  if (!prizes.ok()) return prizes.status().Wrap("failed to fetch prizes");
  if (prizes->empty()) return qv::Status::Invalid("no prizes configured");
  auto pick = WeightedPick(*prizes, draw_);
  if (!pick.ok()) return pick.status().Wrap("random generation failed").Wrap("failed to select prize");
  // A reference into prizes, which lives until the function returns.
  const SpinWheelPrize& won = (*prizes)[*pick];
  SpinWheelHistory h;
  h.ClientMAC = mac;
  h.PrizeID = won.ID;
  h.PrizeName = won.Name;
  h.PrizeType = won.Type;
  h.Value = won.Value;
  // The time is taken from the same clock as RemainingLocked, so the new row counts against the
  // day that the check used.
  h.SpunAt = Time::Now(clock_);
  // When the insert fails, nothing is recorded, so the failed spin does not use up the allowance.
  if (qv::Status s = Insert(db_, h); !s.ok()) return s.Wrap("failed to record spin");
  log::Info("spinwheel: spin completed", {{"mac", mac}, {"prize", won.Name}, {"type", won.Type}, {"value", won.Value}});
  return h;
}

Result<std::vector<SpinWheelPrize>> SpinWheelService::GetPrizes() {
  auto rows = Find<SpinWheelPrize>(db_, "is_active = ? ORDER BY id", {int64_t{1}});
  if (!rows.ok()) return rows.status().Wrap("failed to fetch prizes");
  return rows;
}

Result<std::vector<SpinWheelPrize>> SpinWheelService::GetAllPrizes() {
  auto rows = Find<SpinWheelPrize>(db_, "ORDER BY id");
  if (!rows.ok()) return rows.status().Wrap("failed to fetch prizes");
  return rows;
}

qv::Status SpinWheelService::CreatePrize(SpinWheelPrize& prize) {
  if (prize.Name.empty()) return qv::Status::Invalid("prize name is required");
  // A weight of 0 or below becomes 10; the ID is reset to 0 so that the insert assigns a new one
  // whatever the caller passed in.
  if (prize.Weight < 1) prize.Weight = 10;
  prize.ID = 0;
  return Insert(db_, prize);
}

qv::Status SpinWheelService::UpdatePrize(uint64_t id, const nlohmann::json& fields) {
  const qv::Status not_found = qv::Status::NotFound("prize not found");
  const qv::Status bad = qv::Status::Invalid("invalid request body");
  if (!fields.is_object()) return bad;
  ColumnValues values;
  // Every key is checked before anything is written, so one bad key anywhere in the object leaves
  // the row untouched.
  for (const auto& [key, v] : fields.items()) {
    if (key == "name" || key == "type" || key == "color") {
      if (!v.is_string()) return bad;
      values.push_back({key, v.get<std::string>()});
    } else if (key == "value") {
      if (!v.is_number()) return bad;
      // Whole numbers are accepted too and stored as double.
      values.push_back({key, v.get<double>()});
    } else if (key == "weight") {
      // The range check keeps the value within the int32_t Weight field: 3000000000 is refused,
      // and so is 2.5.
      if (!v.is_number_integer() || v.get<int64_t>() < std::numeric_limits<int32_t>::min() ||
          v.get<int64_t>() > std::numeric_limits<int32_t>::max()) {
        return bad;
      }
      values.push_back({key, v.get<int64_t>()});
    } else if (key == "is_active") {
      if (!v.is_boolean()) return bad;
      values.push_back({key, int64_t{v.get<bool>() ? 1 : 0}});
    } else {
      return not_found;  // a key that names no column changes nothing
    }
  }
  if (values.empty()) return not_found;
  auto n = UpdateColumns<SpinWheelPrize>(db_, id, values);
  // A failed update is also answered NotFound, the same as zero rows changed.
  if (!n.ok() || *n == 0) return not_found;
  return qv::Status();
}

qv::Status SpinWheelService::DeletePrize(uint64_t id) {
  // Only the prize row goes; history rows keep their own copies of its name, type and value.
  auto n = Delete<SpinWheelPrize>(db_, id);
  if (!n.ok()) return n.status().Wrap("delete prize");
  if (*n == 0) return qv::Status::NotFound("prize not found");
  return qv::Status();
}

Result<std::vector<SpinWheelHistory>> SpinWheelService::GetHistory(const std::string& mac, int64_t limit) {
  // A limit of 0 gives 20 and a limit of 500 gives 100.
  if (limit < 1) limit = 20;
  if (limit > 100) limit = 100;
  // id DESC orders spins that share a spun_at, so paging through equal times stays stable.
  Result<std::vector<SpinWheelHistory>> rows =
      mac.empty() ? Find<SpinWheelHistory>(db_, "ORDER BY spun_at DESC, id DESC LIMIT ?", {limit})
                  : Find<SpinWheelHistory>(db_, "client_mac = ? ORDER BY spun_at DESC, id DESC LIMIT ?", {mac, limit});
  if (!rows.ok()) return rows.status().Wrap("failed to fetch history");
  return rows;
}

qv::Status SpinWheelService::SeedDefaultPrizes() {
  auto n = Count<SpinWheelPrize>(db_);
  // When the count fails, the seeding still runs.
  if (n.ok() && *n > 0) return qv::Status();
  log::Info("spinwheel: seeding default prizes");
  struct Default {
    const char* name;
    const char* type;
    double value;
    int32_t weight;
    const char* color;
  };
  // The weights add up to 100, so each one is that prize's percent chance, and "Better Luck Next
  // Time" wins 60 times in 100.
  static constexpr Default kDefaults[] = {
      {"5 Minutes Free", "time", 5, 15, "#22c55e"},
      {"10 Minutes Free", "time", 10, 10, "#3b82f6"},
      {"50MB Data", "data", 50, 10, "#a855f7"},
      {"20% Discount", "discount", 20, 5, "#f59e0b"},
      {"Better Luck Next Time", "nothing", 0, 60, "#6b7280"},
  };
  for (const Default& d : kDefaults) {
    SpinWheelPrize p;
    p.Name = d.name;
    p.Type = d.type;
    p.Value = d.value;
    p.Weight = d.weight;
    p.Color = d.color;
    p.IsActive = true;
    if (qv::Status s = Insert(db_, p); !s.ok()) {
      log::Warn("spinwheel: failed to seed prize", {{"name", d.name}, {"error", s.message()}});
    }
  }
  log::Info("spinwheel: seeded default prizes", {{"count", 5}});
  return qv::Status();
}

}  // namespace qv
