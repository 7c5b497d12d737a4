// The shared records' table descriptors (migration numbers 1-7, added by
// AddStoreTables), their JSON forms and the default rows. Records of one
// subsystem describe their own tables next to their code, the same way.
#include "store/records.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "store/config.hpp"
#include "store/mapper.hpp"

namespace qv {

// Each TableOf specialization builds its descriptor once, as a function-local static. The first
// call initializes it, which C++11 makes thread-safe, and every later call returns that same
// object by reference. The Col flags combine with |, and 0 means no flag.
template <>
const TableDef<Client>& TableOf<Client>() {
  // A fourth Col argument is the default the mapper stores when the field is zero at insert. For
  // example, a Client inserted with IsBlocked false gets is_blocked = false, and one with
  // TotalSpent 0 gets 0.0. kCreatedAt and kUpdatedAt mark first_seen and last_seen as the
  // timestamps the mapper fills.
  static const TableDef<Client> t{"clients",
                                  {
                                      Col(&Client::ID, "id", kPrimaryKey),
                                      Col(&Client::MAC, "mac", kUnique | kNotNull),
                                      Col(&Client::IPAddress, "ip_address"),
                                      Col(&Client::Hostname, "hostname"),
                                      Col(&Client::Vendor, "vendor"),
                                      Col(&Client::FirstSeen, "first_seen", kCreatedAt),
                                      Col(&Client::LastSeen, "last_seen", kUpdatedAt),
                                      Col(&Client::TotalSpent, "total_spent", 0, 0.0),
                                      Col(&Client::TotalTimeSecs, "total_time_secs", 0, 0),
                                      Col(&Client::TotalDataBytes, "total_data_bytes", 0, 0),
                                      Col(&Client::IsBlocked, "is_blocked", 0, false),
                                      Col(&Client::IsSpoofed, "is_spoofed", 0, false),
                                      Col(&Client::DeviceFingerprint, "device_fingerprint", kIndex),
                                      Col(&Client::UserAgent, "user_agent"),
                                      Col(&Client::Notes, "notes"),
                                  }};
  return t;
}

template <>
const TableDef<Session>& TableOf<Session>() {
  // Ref("clients(id)") makes client_id refer to the clients table, and AddStoreTables gives
  // clients a lower migration number than sessions. The Session::client member has no column here,
  // so it never reaches the table. is_active carries both an index and the default true.
  static const TableDef<Session> t{"sessions",
                                   {
                                       Col(&Session::ID, "id", kPrimaryKey),
                                       Col(&Session::ClientID, "client_id", kIndex | kNotNull).Ref("clients(id)"),
                                       Col(&Session::MAC, "mac", kIndex | kNotNull),
                                       Col(&Session::IPAddress, "ip_address"),
                                       Col(&Session::Type, "type", kNotNull),
                                       Col(&Session::StartedAt, "started_at", kNotNull),
                                       Col(&Session::ExpiresAt, "expires_at", kNotNull),
                                       Col(&Session::PausedAt, "paused_at"),
                                       Col(&Session::RemainingSecs, "remaining_secs", 0, 0),
                                       Col(&Session::DataUsedBytes, "data_used_bytes", 0, 0),
                                       Col(&Session::DataLimitBytes, "data_limit_bytes", 0, 0),
                                       Col(&Session::SpeedUpKbps, "speed_up_kbps", 0, 0),
                                       Col(&Session::SpeedDownKbps, "speed_down_kbps", 0, 0),
                                       Col(&Session::IsActive, "is_active", kIndex, true),
                                       Col(&Session::IsPaused, "is_paused", 0, false),
                                       Col(&Session::SourceVendo, "source_vendo"),
                                       Col(&Session::CreatedAt, "created_at", kCreatedAt),
                                       Col(&Session::UpdatedAt, "updated_at", kUpdatedAt),
                                   }};
  return t;
}

template <>
const TableDef<Transaction>& TableOf<Transaction>() {
  // session_id has no kNotNull and maps an optional field, so a transaction can exist without a
  // session. Its Ref points at sessions, which is numbered before transactions. A Transaction
  // inserted with an empty Status is stored as "pending".
  static const TableDef<Transaction> t{"transactions",
                                       {
                                           Col(&Transaction::ID, "id", kPrimaryKey),
                                           Col(&Transaction::SessionID, "session_id", kIndex).Ref("sessions(id)"),
                                           Col(&Transaction::Type, "type", kNotNull),
                                           Col(&Transaction::AmountPesos, "amount_pesos", kNotNull),
                                           Col(&Transaction::DurationMins, "duration_mins", kNotNull),
                                           Col(&Transaction::ReferenceID, "reference_id"),
                                           Col(&Transaction::MAC, "mac", kIndex),
                                           Col(&Transaction::Status, "status", 0, "pending"),
                                           Col(&Transaction::CreatedAt, "created_at", kCreatedAt),
                                           Col(&Transaction::UpdatedAt, "updated_at", kUpdatedAt),
                                       }};
  return t;
}

template <>
const TableDef<TimerRate>& TableOf<TimerRate>() {
  // data_limit_mb and speed_limit_kbps map optional fields and carry no default. rate_type falls
  // back to "time" and is_active to true when the inserted field is zero. sort_order defaults to
  // 0.
  static const TableDef<TimerRate> t{"timer_rates",
                                     {
                                         Col(&TimerRate::ID, "id", kPrimaryKey),
                                         Col(&TimerRate::AmountPesos, "amount_pesos", kNotNull),
                                         Col(&TimerRate::DurationMins, "duration_mins", kNotNull),
                                         Col(&TimerRate::DataLimitMB, "data_limit_mb"),
                                         Col(&TimerRate::SpeedLimitKbps, "speed_limit_kbps"),
                                         Col(&TimerRate::RateType, "rate_type", 0, "time"),
                                         Col(&TimerRate::IsPromo, "is_promo", 0, false),
                                         Col(&TimerRate::PromoLabel, "promo_label"),
                                         Col(&TimerRate::SortOrder, "sort_order", 0, 0),
                                         Col(&TimerRate::IsActive, "is_active", 0, true),
                                         Col(&TimerRate::CreatedAt, "created_at", kCreatedAt),
                                         Col(&TimerRate::UpdatedAt, "updated_at", kUpdatedAt),
                                     }};
  return t;
}

template <>
const TableDef<Voucher>& TableOf<Voucher>() {
  // Unlike the other record tables, vouchers has a created_at column but no updated_at. Only the
  // creation time is stamped by the mapper. used_at and expires_at stay optional. code is unique,
  // and is_used and batch_id are indexed for lookups.
  static const TableDef<Voucher> t{"vouchers",
                                   {
                                       Col(&Voucher::ID, "id", kPrimaryKey),
                                       Col(&Voucher::Code, "code", kUnique | kNotNull),
                                       Col(&Voucher::DurationMins, "duration_mins", kNotNull),
                                       Col(&Voucher::DataLimitMB, "data_limit_mb"),
                                       Col(&Voucher::SpeedLimitKbps, "speed_limit_kbps"),
                                       Col(&Voucher::PricePesos, "price_pesos", kNotNull),
                                       Col(&Voucher::IsUsed, "is_used", kIndex, false),
                                       Col(&Voucher::UsedByMAC, "used_by_mac"),
                                       Col(&Voucher::BatchID, "batch_id", kIndex),
                                       Col(&Voucher::UsedAt, "used_at"),
                                       Col(&Voucher::ExpiresAt, "expires_at"),
                                       Col(&Voucher::CreatedAt, "created_at", kCreatedAt),
                                   }};
  return t;
}

template <>
const TableDef<Settings>& TableOf<Settings>() {
  // settings is keyed by the text column key instead of an integer id. A second row with the same
  // key therefore collides on the primary key rather than adding a row.
  static const TableDef<Settings> t{"settings",
                                    {
                                        Col(&Settings::Key, "key", kPrimaryKey),
                                        Col(&Settings::Value, "value", kNotNull),
                                        Col(&Settings::Category, "category", kIndex),
                                    }};
  return t;
}

template <>
const TableDef<SalesDaily>& TableOf<SalesDaily>() {
  // date is unique, so the table holds at most one row per date string. The money and data totals
  // take 0.0 defaults and the counters take 0, each matching the type of its field (double or
  // int32_t).
  static const TableDef<SalesDaily> t{"sales_dailies",
                                      {
                                          Col(&SalesDaily::ID, "id", kPrimaryKey),
                                          Col(&SalesDaily::Date, "date", kUnique | kNotNull),
                                          Col(&SalesDaily::CoinTotal, "coin_total", 0, 0.0),
                                          Col(&SalesDaily::VoucherTotal, "voucher_total", 0, 0.0),
                                          Col(&SalesDaily::GcashTotal, "gcash_total", 0, 0.0),
                                          Col(&SalesDaily::MayaTotal, "maya_total", 0, 0.0),
                                          Col(&SalesDaily::TotalIncome, "total_income", 0, 0.0),
                                          Col(&SalesDaily::TotalSessions, "total_sessions", 0, 0),
                                          Col(&SalesDaily::TotalClients, "total_clients", 0, 0),
                                          Col(&SalesDaily::TotalDataMB, "total_data_mb", 0, 0.0),
                                      }};
  return t;
}

// Each Add registers one record's table under its migration number, and returns the list so the
// calls chain. A referenced table gets a lower number than its referrer: clients (1) before
// sessions (2), and sessions before transactions (3).
void AddStoreTables(TableList& tables) {
  tables.Add<Client>(1)
      .Add<Session>(2)
      .Add<Transaction>(3)
      .Add<TimerRate>(4)
      .Add<Voucher>(5)
      .Add<Settings>(6)
      .Add<SalesDaily>(7);
}

// ---- JSON -----------------------------------------------------------------

namespace {
// Opt maps an empty optional to JSON null. A held Time becomes its RFC 3339 string, and any other
// held value is passed through. if constexpr compiles the Rfc3339 branch only when M is Time, so
// Opt also works for uint64_t and int32_t. For example, a Voucher with no UsedAt yields "usedAt":
// null.
template <class M>
nlohmann::json Opt(const std::optional<M>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<M, Time>) {
    return v->Rfc3339();
  } else {
    return *v;
  }
}
}  // namespace

// These to_json overloads live in namespace qv, next to the records. That lets nlohmann find them
// by argument-dependent lookup when a record is assigned to a json, and when a record is nested
// inside another, as with Session::client.
void to_json(nlohmann::json& j, const Settings& r) {
  j = {{"key", r.Key}, {"value", r.Value}, {"category", r.Category}};
}

// FirstSeen and LastSeen are not optional, so they are always written as RFC 3339 strings, even
// when never set.
void to_json(nlohmann::json& j, const Client& r) {
  j = {{"id", r.ID},
       {"mac", r.MAC},
       {"ipAddress", r.IPAddress},
       {"hostname", r.Hostname},
       {"vendor", r.Vendor},
       {"firstSeen", r.FirstSeen.Rfc3339()},
       {"lastSeen", r.LastSeen.Rfc3339()},
       {"totalSpent", r.TotalSpent},
       {"totalTimeSecs", r.TotalTimeSecs},
       {"totalDataBytes", r.TotalDataBytes},
       {"isBlocked", r.IsBlocked},
       {"isSpoofed", r.IsSpoofed},
       {"deviceFingerprint", r.DeviceFingerprint},
       {"userAgent", r.UserAgent},
       {"notes", r.Notes}};
}

void to_json(nlohmann::json& j, const Session& r) {
  // "client" is built through the Client overload above, so it appears as a full nested object.
  // pausedAt goes through Opt and reads null while the session has no pause time.
  j = {{"id", r.ID},
       {"clientId", r.ClientID},
       {"client", r.client},
       {"mac", r.MAC},
       {"ipAddress", r.IPAddress},
       {"type", r.Type},
       {"startedAt", r.StartedAt.Rfc3339()},
       {"expiresAt", r.ExpiresAt.Rfc3339()},
       {"pausedAt", Opt(r.PausedAt)},
       {"remainingSecs", r.RemainingSecs},
       {"dataUsedBytes", r.DataUsedBytes},
       {"dataLimitBytes", r.DataLimitBytes},
       {"speedUpKbps", r.SpeedUpKbps},
       {"speedDownKbps", r.SpeedDownKbps},
       {"isActive", r.IsActive},
       {"isPaused", r.IsPaused},
       {"sourceVendo", r.SourceVendo},
       {"createdAt", r.CreatedAt.Rfc3339()},
       {"updatedAt", r.UpdatedAt.Rfc3339()}};
}

void to_json(nlohmann::json& j, const Transaction& r) {
  // sessionId goes through Opt, so a transaction without a session serializes it as null rather
  // than 0.
  j = {{"id", r.ID},
       {"sessionId", Opt(r.SessionID)},
       {"type", r.Type},
       {"amountPesos", r.AmountPesos},
       {"durationMins", r.DurationMins},
       {"referenceId", r.ReferenceID},
       {"mac", r.MAC},
       {"status", r.Status},
       {"createdAt", r.CreatedAt.Rfc3339()},
       {"updatedAt", r.UpdatedAt.Rfc3339()}};
}

void to_json(nlohmann::json& j, const TimerRate& r) {
  // The JSON key uses "Mb" (dataLimitMb) where the field uses MB and the column uses mb. Both
  // limits are null when unset.
  j = {{"id", r.ID},
       {"amountPesos", r.AmountPesos},
       {"durationMins", r.DurationMins},
       {"dataLimitMb", Opt(r.DataLimitMB)},
       {"speedLimitKbps", Opt(r.SpeedLimitKbps)},
       {"rateType", r.RateType},
       {"isPromo", r.IsPromo},
       {"promoLabel", r.PromoLabel},
       {"sortOrder", r.SortOrder},
       {"isActive", r.IsActive},
       {"createdAt", r.CreatedAt.Rfc3339()},
       {"updatedAt", r.UpdatedAt.Rfc3339()}};
}

void to_json(nlohmann::json& j, const Voucher& r) {
  // usedAt and expiresAt are null until set. Both are optional Times, so when set they come out as
  // RFC 3339 strings.
  j = {{"id", r.ID},
       {"code", r.Code},
       {"durationMins", r.DurationMins},
       {"dataLimitMb", Opt(r.DataLimitMB)},
       {"speedLimitKbps", Opt(r.SpeedLimitKbps)},
       {"pricePesos", r.PricePesos},
       {"isUsed", r.IsUsed},
       {"usedByMac", r.UsedByMAC},
       {"batchId", r.BatchID},
       {"usedAt", Opt(r.UsedAt)},
       {"expiresAt", Opt(r.ExpiresAt)},
       {"createdAt", r.CreatedAt.Rfc3339()}};
}

void to_json(nlohmann::json& j, const SalesDaily& r) {
  // date is written exactly as stored, a plain string, not converted through Time.
  j = {{"id", r.ID},
       {"date", r.Date},
       {"coinTotal", r.CoinTotal},
       {"voucherTotal", r.VoucherTotal},
       {"gcashTotal", r.GcashTotal},
       {"mayaTotal", r.MayaTotal},
       {"totalIncome", r.TotalIncome},
       {"totalSessions", r.TotalSessions},
       {"totalClients", r.TotalClients},
       {"totalDataMb", r.TotalDataMB}};
}

// ---- default rows -----------------------------------------------------------

void SeedDefaults(Database& db, Config& cfg) {
  // Count returns a status-bearing result that is read through ok() and dereferenced. Seeding
  // stops once any timer rate exists, so rates an operator has edited or removed are not recreated
  // at startup.
  auto n = Count<TimerRate>(db);
  if (n.ok() && *n > 0) return;  // a failed count counts as no row
  startlog::Info("seeding default timer rates");
  // Seed holds one default rate: its price in pesos, its minutes, and its position in the sort
  // order.
  struct Seed {
    double pesos;
    int32_t mins;
    int32_t order;
  };
  // Each entry becomes one active time rate. For example, {10, 130, 4} inserts a rate of 10 pesos
  // for 130 minutes with SortOrder 4.
  static const Seed kRates[] = {{1, 10, 1}, {2, 20, 2}, {5, 60, 3}, {10, 130, 4}, {20, 300, 5}};
  for (const auto& s : kRates) {
    // A fresh record starts from the struct defaults, so only the price, minutes, order, type and
    // active flag are set. The remaining fields take their column defaults at insert. Insert
    // results are discarded, so one failed row does not stop the others.
    TimerRate r;
    r.AmountPesos = s.pesos;
    r.DurationMins = s.mins;
    r.SortOrder = s.order;
    r.RateType = "time";
    r.IsActive = true;
    (void)Insert(db, r);
  }
  // The machine settings are written only on this seeding path, so they are seeded together with
  // the default rates and never on a start that already has rates.
  std::string name, tz;
  {
    // The config's name and timezone are copied out under its read lock inside this block. The
    // lock is released before SetSetting, so it is not held while the database is used.
    ConfigReadLock l(cfg);
    name = cfg.machine.name;
    tz = cfg.machine.timezone;
  }
  (void)SetSetting(db, "machineName", name, "general");
  (void)SetSetting(db, "timezone", tz, "general");
}

}  // namespace qv
