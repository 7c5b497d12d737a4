// The tablet rental's records and their tables (migration numbers 20-26).
//
// Field names are the data model's (they mirror the tables), so they keep
// its PascalCase; tables and columns follow the mapper's naming rule
// (store/mapper.hpp). JSON keys are the camelCase keys of the admin API.
// Two fields never reach JSON: a tablet's DeviceToken and a customer's
// PinHash. Both hold digests, never the secret itself: DeviceToken (and a
// pairing token's Token) is the SHA-256 of the token the tablet presents,
// PinHash a bcrypt hash.
//
// Every time column written by the rental is in the process's local zone
// (Time::Local), so the text comparisons of its filters and the local day of
// its reports (the first ten characters of the stored text) hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/time.hpp"

namespace qv {
namespace rental {

// The longest time a single grant, balance or remaining session may carry:
// ten years. Inputs beyond it are refused, so no sum overflows and no expiry
// leaves the range of the clock.
inline constexpr int64_t kMaxSeconds = 10LL * 365 * 24 * 3600;

struct RentalTablet {
  uint64_t ID = 0;
  std::string MachineUUID;  // unique, not null; the hub key of its sockets
  std::string DeviceToken;  // unique, not null; SHA-256 of the device token
  std::string Name;         // not null
  int32_t BatteryPct = 0;
  bool IsCharging = false;
  std::optional<Time> LastSeenAt;
  bool IsOnline = false;        // not stored: filled from the hub on every read
  std::string ActiveSessionID;  // "" when idle
  std::optional<Time> SessionUnlockExpiresAt;
  bool SessionIsPaused = false;
  Time PairedAt;   // set at insert
  Time UpdatedAt;  // set at insert and update
};

struct RentalPairingToken {
  std::string Token;  // primary key; SHA-256 of the token handed out
  std::string Name;   // not null
  Time ExpiresAt;     // indexed
  Time CreatedAt;
};

struct RentalSessionLog {
  uint64_t ID = 0;
  std::string SessionID;  // unique, not null
  uint64_t TabletID = 0;  // indexed, not null
  int64_t PurchasedSeconds = 0;
  double PesosCollected = 0;
  int64_t CoinsInserted = 0;
  Time StartedAt;  // indexed, not null
  std::optional<Time> EndedAt;
  std::string EndReason;
  Time CreatedAt;
  Time UpdatedAt;
};

struct RentalRate {
  uint64_t ID = 0;
  double AmountPesos = 0;    // not null
  int32_t DurationSecs = 0;  // not null
  int32_t BonusSecs = 0;     // default 0
  std::string Label;
  int32_t SortOrder = 0;  // default 0, indexed
  bool IsActive = false;  // indexed, no default
  Time CreatedAt;
  Time UpdatedAt;

  int64_t TotalSeconds() const { return int64_t{DurationSecs} + int64_t{BonusSecs}; }
};

struct RentalCustomer {
  uint64_t ID = 0;
  std::string Phone;           // unique, not null; 7-15 digits
  std::string Name;            // trimmed
  std::string PinHash;         // not null; bcrypt
  int64_t BalanceSeconds = 0;  // default 0, never below 0
  std::optional<Time> LastLoginAt;
  bool IsBlocked = false;  // default false, indexed
  Time CreatedAt;
  Time UpdatedAt;
};

struct RentalCustomerLedger {
  uint64_t ID = 0;
  uint64_t CustomerID = 0;   // indexed, not null
  int64_t DeltaSeconds = 0;  // not null
  // not null: "use_time", "topup_admin" or the operator's ("refund": a
  // debit given back after a failed dispatch, in databases of earlier runs)
  std::string Reason;
  std::string RefID;         // the session of a "use_time" row; the debit's row id of a "refund"
  int64_t BalanceAfter = 0;  // not null
  std::string Note;
  Time CreatedAt;  // indexed
};

struct RentalVoucher {
  uint64_t ID = 0;
  std::string Code;               // unique, not null: "QXRV-XXXX-XXXX"
  int32_t DurationSecs = 0;       // not null, at least 1
  int32_t BonusSecs = 0;          // default 0
  double PricePesos = 0;          // default 0
  std::string BatchID;            // indexed
  std::optional<Time> ExpiresAt;  // none: never expires
  bool IsUsed = false;            // default false, indexed
  bool IsRevoked = false;         // default false, indexed
  std::optional<Time> UsedAt;
  std::optional<uint64_t> UsedByTabletID;
  std::string UsedBySessionID;
  Time CreatedAt;

  int64_t TotalSeconds() const { return int64_t{DurationSecs} + int64_t{BonusSecs}; }
};

void to_json(nlohmann::json& j, const RentalTablet& r);
void to_json(nlohmann::json& j, const RentalPairingToken& r);
void to_json(nlohmann::json& j, const RentalSessionLog& r);
void to_json(nlohmann::json& j, const RentalRate& r);
void to_json(nlohmann::json& j, const RentalCustomer& r);
void to_json(nlohmann::json& j, const RentalCustomerLedger& r);
void to_json(nlohmann::json& j, const RentalVoucher& r);

}  // namespace rental

template <class T>
struct TableDef;
template <class T>
const TableDef<T>& TableOf();
template <>
const TableDef<rental::RentalTablet>& TableOf<rental::RentalTablet>();
template <>
const TableDef<rental::RentalPairingToken>& TableOf<rental::RentalPairingToken>();
template <>
const TableDef<rental::RentalSessionLog>& TableOf<rental::RentalSessionLog>();
template <>
const TableDef<rental::RentalRate>& TableOf<rental::RentalRate>();
template <>
const TableDef<rental::RentalCustomer>& TableOf<rental::RentalCustomer>();
template <>
const TableDef<rental::RentalCustomerLedger>& TableOf<rental::RentalCustomerLedger>();
template <>
const TableDef<rental::RentalVoucher>& TableOf<rental::RentalVoucher>();

class TableList;
// The rental's tables, for the migration (store/mapper.hpp).
void AddRentalTables(TableList& tables);

}  // namespace qv
