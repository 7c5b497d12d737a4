// The shared records of the data model and their tables.
//
// Naming: table = snake_case plural of the record name, column = snake_case of
// the field (initialisms ID, IP, MAC, UUID, URL, DNS, SSH, TTL, MB kept as one
// word). Each record's table is described once, in records.cpp (or in the
// owning subsystem's file for records of one subsystem), through the mapper
// (store/mapper.hpp); JSON keys are the camelCase keys of the data model.
//
// Zero means "unset" for the mapper's rules: an insert stores a field's default
// for its zero value; an update through a record writes only non-zero fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/time.hpp"

namespace qv {

struct Settings {
  std::string Key;       // primary key, <= 100
  std::string Value;     // not null
  std::string Category;  // index, <= 50
};

struct Client {
  uint64_t ID = 0;
  std::string MAC;  // unique, not null; upper-case colon form
  std::string IPAddress;
  std::string Hostname;
  std::string Vendor;
  Time FirstSeen;  // set at insert
  Time LastSeen;   // set at insert and update
  double TotalSpent = 0;
  int64_t TotalTimeSecs = 0;
  int64_t TotalDataBytes = 0;
  bool IsBlocked = false;
  bool IsSpoofed = false;
  std::string DeviceFingerprint;  // index
  std::string UserAgent;
  std::string Notes;
};

struct Session {
  uint64_t ID = 0;
  uint64_t ClientID = 0;  // index, not null, references clients.id
  Client client;          // JSON "client" only; zero unless loaded with the session
  std::string MAC;        // index, not null
  std::string IPAddress;
  std::string Type;  // "coin" | "voucher" | "free" | "transfer" | "brownout_restore"
  Time StartedAt;    // not null
  Time ExpiresAt;    // not null
  std::optional<Time> PausedAt;
  int32_t RemainingSecs = 0;
  int64_t DataUsedBytes = 0;
  int64_t DataLimitBytes = 0;  // 0 = no limit
  int32_t SpeedUpKbps = 0;
  int32_t SpeedDownKbps = 0;
  bool IsActive = true;  // default true, index
  bool IsPaused = false;
  std::string SourceVendo;
  Time CreatedAt;
  Time UpdatedAt;
};

struct Transaction {
  uint64_t ID = 0;
  std::optional<uint64_t> SessionID;  // index, references sessions.id
  std::string Type;                   // "coin" | "voucher"
  double AmountPesos = 0;
  int32_t DurationMins = 0;
  std::string ReferenceID;
  std::string MAC;     // index
  std::string Status;  // default "pending"
  Time CreatedAt;
  Time UpdatedAt;
};

struct TimerRate {
  uint64_t ID = 0;
  double AmountPesos = 0;
  int32_t DurationMins = 0;
  std::optional<int32_t> DataLimitMB;
  std::optional<int32_t> SpeedLimitKbps;
  std::string RateType;  // default "time"
  bool IsPromo = false;
  std::string PromoLabel;
  int32_t SortOrder = 0;
  bool IsActive = true;  // default true
  Time CreatedAt;
  Time UpdatedAt;
};

struct Voucher {
  uint64_t ID = 0;
  std::string Code;  // unique, not null
  int32_t DurationMins = 0;
  std::optional<int32_t> DataLimitMB;
  std::optional<int32_t> SpeedLimitKbps;
  double PricePesos = 0;
  bool IsUsed = false;  // index
  std::string UsedByMAC;
  std::string BatchID;  // index
  std::optional<Time> UsedAt;
  std::optional<Time> ExpiresAt;
  Time CreatedAt;
};

struct SalesDaily {
  uint64_t ID = 0;
  std::string Date;  // unique "YYYY-MM-DD", local zone
  double CoinTotal = 0;
  double VoucherTotal = 0;
  double GcashTotal = 0;
  double MayaTotal = 0;
  double TotalIncome = 0;
  int32_t TotalSessions = 0;
  int32_t TotalClients = 0;
  double TotalDataMB = 0;
};

// Table descriptors (records.cpp), migration numbers 1-7.
class TableList;
// The shared records' tables, for the migration (store/mapper.hpp).
void AddStoreTables(TableList& tables);
template <class T>
struct TableDef;
template <class T>
const TableDef<T>& TableOf();
template <>
const TableDef<Settings>& TableOf<Settings>();
template <>
const TableDef<Client>& TableOf<Client>();
template <>
const TableDef<Session>& TableOf<Session>();
template <>
const TableDef<Transaction>& TableOf<Transaction>();
template <>
const TableDef<TimerRate>& TableOf<TimerRate>();
template <>
const TableDef<Voucher>& TableOf<Voucher>();
template <>
const TableDef<SalesDaily>& TableOf<SalesDaily>();

// JSON forms (keys of the data model; times RFC 3339; absent optionals null).
void to_json(nlohmann::json& j, const Settings& r);
void to_json(nlohmann::json& j, const Client& r);
void to_json(nlohmann::json& j, const Session& r);
void to_json(nlohmann::json& j, const Transaction& r);
void to_json(nlohmann::json& j, const TimerRate& r);
void to_json(nlohmann::json& j, const Voucher& r);
void to_json(nlohmann::json& j, const SalesDaily& r);

}  // namespace qv
