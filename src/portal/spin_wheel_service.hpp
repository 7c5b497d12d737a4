// The portal's prize wheel: the prizes, the daily allowance of spins per
// device, the weighted draw and the history of spins.
//
// A spin only records and answers the prize won; nothing is granted to the
// client by it (the history is the record the operator honours).
//
// Tables: spin_wheel_prizes and spin_wheel_histories (this file's records).
// The history copies the prize's name, type and value, so it stays readable
// after the prize is changed or deleted.
//
// Days are the local days of the service's clock: a spin counts against the
// day of its stored local time (the date part of spun_at), whatever the
// process's zone. One lock (spin_mu_) covers the allowance count and the
// history insert, so a burst of spins from one device never exceeds the
// allowance. The configuration (spinWheel.enabled, spinWheel.dailySpins) is
// read under its read lock at each use; a daily allowance below 1 counts 1.
//
// The draw: the weights are summed in 64 bits; a sum below 1 gives the first
// prize; otherwise r is drawn uniformly from [0, sum) (the one random
// source's RandomBelow, no modulo bias) and the first prize
// whose running total exceeds r wins.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "core/status.hpp"
#include "core/time.hpp"
#include "store/mapper.hpp"

namespace qv {

class Config;
class Database;

// A row of spin_wheel_prizes (the record's documented field names).
struct SpinWheelPrize {
  uint64_t ID = 0;
  std::string Name;       // <= 100, not null
  std::string Type;       // <= 20: "time", "data", "discount", "nothing"
  double Value = 0;       // minutes, megabytes, percent or 0, by type
  int32_t Weight = 0;     // default 10
  std::string Color;      // "#rrggbb"
  bool IsActive = false;  // default true
};

// A row of spin_wheel_histories.
struct SpinWheelHistory {
  uint64_t ID = 0;
  std::string ClientMAC;  // <= 17, indexed; as client identification found it
  uint64_t PrizeID = 0;
  std::string PrizeName;
  std::string PrizeType;
  double Value = 0;
  Time SpunAt;  // indexed
};

template <>
const TableDef<SpinWheelPrize>& TableOf<SpinWheelPrize>();
template <>
const TableDef<SpinWheelHistory>& TableOf<SpinWheelHistory>();
void to_json(nlohmann::json& j, const SpinWheelPrize& p);
void to_json(nlohmann::json& j, const SpinWheelHistory& h);

// A uniform integer in [0, bound) (bound >= 1), or the random source's
// failure. The program draws from the one random source (RandomBelow of
// core/random.hpp); tests give their own.
using UniformDraw = std::function<Result<uint64_t>(uint64_t bound)>;

class SpinWheelService {
 public:
  SpinWheelService(Database& db, Config& cfg, const Clock& clock = RealClock(), UniformDraw draw = RandomBelow);

  // Errors, in the order they are checked (all Invalid unless said):
  // "client MAC is required", "spin wheel is disabled", "no spins remaining
  // today", "failed to fetch prizes: <cause>" (Error), "no prizes
  // configured", "failed to select prize: random generation failed:
  // <cause>" (Error), "failed to record spin: <cause>" (Error).
  Result<SpinWheelHistory> Spin(const std::string& mac);
  // The day's allowance minus the spins of the local day, at least 0 (a
  // failed count counts 0 spins).
  int GetSpinsRemaining(const std::string& mac);
  // Active prizes by id; error "failed to fetch prizes: <cause>".
  Result<std::vector<SpinWheelPrize>> GetPrizes();
  // Every prize by id; error "failed to fetch prizes: <cause>".
  Result<std::vector<SpinWheelPrize>> GetAllPrizes();
  // Inserts the prize as given (weight 0 stored 10, stored active); fills
  // its id. Errors: "prize name is required" (Invalid), the insert's cause.
  qv::Status CreatePrize(SpinWheelPrize& prize);
  // Sets exactly the given columns of prize `id`. Only the columns "name",
  // "type", "color" (texts), "value" (number), "weight" (whole number) and
  // "is_active" (boolean) are known; a value of the wrong type is Invalid
  // "invalid request body"; an unknown key, no key, or no such row is
  // NotFound "prize not found".
  qv::Status UpdatePrize(uint64_t id, const nlohmann::json& fields);
  // NotFound "prize not found" when no row had that id. History stays.
  qv::Status DeletePrize(uint64_t id);
  // Newest first; mac "" is every client; limit below 1 gives 20, above 100
  // gives 100. Error "failed to fetch history: <cause>".
  Result<std::vector<SpinWheelHistory>> GetHistory(const std::string& mac, int64_t limit);
  // The five default prizes when the table is empty (failed inserts are
  // logged and skipped). Always succeeds.
  qv::Status SeedDefaultPrizes();

  // The weighted draw over `prizes` (not empty); the draw's failure as is.
  static Result<size_t> WeightedPick(const std::vector<SpinWheelPrize>& prizes, const UniformDraw& draw);

 private:
  int AllowedPerDay();
  int RemainingLocked(const std::string& mac, int allowed);

  Database& db_;
  Config& cfg_;
  const Clock& clock_;
  UniformDraw draw_;
  std::mutex spin_mu_;  // the allowance count and the history insert as one step
};

}  // namespace qv
