// The rental records' table descriptors (migration numbers 20-26, added by
// AddRentalTables) and their JSON forms.
#include "rental/records.hpp"

#include <nlohmann/json.hpp>

#include "store/mapper.hpp"

namespace qv {

using rental::RentalCustomer;
using rental::RentalCustomerLedger;
using rental::RentalPairingToken;
using rental::RentalRate;
using rental::RentalSessionLog;
using rental::RentalTablet;
using rental::RentalVoucher;

// The descriptor is a function-local static, so it is built once, on the first call, and every
// later call returns that same object. The unique `machine_uuid` is what `ClaimPairing` searches
// to re-pair a known tablet. The unique `device_token` holds the SHA-256 digest of the device
// token, never the token itself, and `AuthenticateByToken` looks tablets up by that digest.
template <>
const TableDef<RentalTablet>& TableOf<RentalTablet>() {
  static const TableDef<RentalTablet> t{"rental_tablets",
                                        {
                                            Col(&RentalTablet::ID, "id", kPrimaryKey),
                                            Col(&RentalTablet::MachineUUID, "machine_uuid", kUnique | kNotNull),
                                            Col(&RentalTablet::DeviceToken, "device_token", kUnique | kNotNull),
                                            Col(&RentalTablet::Name, "name", kNotNull),
                                            Col(&RentalTablet::BatteryPct, "battery_pct"),
                                            Col(&RentalTablet::IsCharging, "is_charging"),
                                            Col(&RentalTablet::LastSeenAt, "last_seen_at"),
                                            Col(&RentalTablet::ActiveSessionID, "active_session_id"),
                                            Col(&RentalTablet::SessionUnlockExpiresAt, "session_unlock_expires_at"),
                                            Col(&RentalTablet::SessionIsPaused, "session_is_paused"),
                                            Col(&RentalTablet::PairedAt, "paired_at", kCreatedAt),
                                            Col(&RentalTablet::UpdatedAt, "updated_at", kUpdatedAt),
                                        }};
  // The reference is to the static object, which lives until the program ends, so callers may keep
  // it.
  return t;
}

// The primary key is the token column, which stores the SHA-256 digest of the pairing token. That
// is why `ClaimPairing` can delete a claimed or expired token by `SqlValue(digest)`, and why two
// claims of one token can delete only one row between them.
template <>
const TableDef<RentalPairingToken>& TableOf<RentalPairingToken>() {
  static const TableDef<RentalPairingToken> t{"rental_pairing_tokens",
                                              {
                                                  Col(&RentalPairingToken::Token, "token", kPrimaryKey),
                                                  Col(&RentalPairingToken::Name, "name", kNotNull),
                                                  Col(&RentalPairingToken::ExpiresAt, "expires_at", kIndex),
                                                  Col(&RentalPairingToken::CreatedAt, "created_at", kCreatedAt),
                                              }};
  return t;
}

// `session_id` is unique, so each session has at most one log row. `tablet_id` and `started_at`
// are indexed; neither `ended_at` nor `end_reason` is marked `kNotNull`, so an open session's log
// can leave both empty.
template <>
const TableDef<RentalSessionLog>& TableOf<RentalSessionLog>() {
  static const TableDef<RentalSessionLog> t{"rental_session_logs",
                                            {
                                                Col(&RentalSessionLog::ID, "id", kPrimaryKey),
                                                Col(&RentalSessionLog::SessionID, "session_id", kUnique | kNotNull),
                                                Col(&RentalSessionLog::TabletID, "tablet_id", kIndex | kNotNull),
                                                Col(&RentalSessionLog::PurchasedSeconds, "purchased_seconds", kNotNull),
                                                Col(&RentalSessionLog::PesosCollected, "pesos_collected", kNotNull),
                                                Col(&RentalSessionLog::CoinsInserted, "coins_inserted", kNotNull),
                                                Col(&RentalSessionLog::StartedAt, "started_at", kIndex | kNotNull),
                                                Col(&RentalSessionLog::EndedAt, "ended_at"),
                                                Col(&RentalSessionLog::EndReason, "end_reason"),
                                                Col(&RentalSessionLog::CreatedAt, "created_at", kCreatedAt),
                                                Col(&RentalSessionLog::UpdatedAt, "updated_at", kUpdatedAt),
                                            }};
  return t;
}

// The rate columns. Flags are combined with `|`, and a plain 0 sets no flag.
template <>
const TableDef<RentalRate>& TableOf<RentalRate>() {
  static const TableDef<RentalRate> t{"rental_rates",
                                      {
                                          Col(&RentalRate::ID, "id", kPrimaryKey),
                                          Col(&RentalRate::AmountPesos, "amount_pesos", kNotNull),
                                          Col(&RentalRate::DurationSecs, "duration_secs", kNotNull),
                                          Col(&RentalRate::BonusSecs, "bonus_secs", 0, 0),
                                          Col(&RentalRate::Label, "label"),
                                          Col(&RentalRate::SortOrder, "sort_order", kIndex, 0),
                                          Col(&RentalRate::IsActive, "is_active", kIndex),
                                          Col(&RentalRate::CreatedAt, "created_at", kCreatedAt),
                                          Col(&RentalRate::UpdatedAt, "updated_at", kUpdatedAt),
                                      }};
  return t;
}

// `phone` is unique, so there is one customer row per phone number. The PIN is stored only as
// `pin_hash`, which must be present on every row.
template <>
const TableDef<RentalCustomer>& TableOf<RentalCustomer>() {
  static const TableDef<RentalCustomer> t{"rental_customers",
                                          {
                                              Col(&RentalCustomer::ID, "id", kPrimaryKey),
                                              Col(&RentalCustomer::Phone, "phone", kUnique | kNotNull),
                                              Col(&RentalCustomer::Name, "name"),
                                              Col(&RentalCustomer::PinHash, "pin_hash", kNotNull),
                                              Col(&RentalCustomer::BalanceSeconds, "balance_seconds", 0, 0),
                                              Col(&RentalCustomer::LastLoginAt, "last_login_at"),
                                              Col(&RentalCustomer::IsBlocked, "is_blocked", kIndex, false),
                                              Col(&RentalCustomer::CreatedAt, "created_at", kCreatedAt),
                                              Col(&RentalCustomer::UpdatedAt, "updated_at", kUpdatedAt),
                                          }};
  return t;
}

// The ledger rows are keyed by `customer_id`, which is indexed and required. `created_at` carries
// both `kIndex` and `kCreatedAt`. The table has no `kUpdatedAt` column, unlike the other rental
// tables.
template <>
const TableDef<RentalCustomerLedger>& TableOf<RentalCustomerLedger>() {
  static const TableDef<RentalCustomerLedger> t{
      "rental_customer_ledgers",
      {
          Col(&RentalCustomerLedger::ID, "id", kPrimaryKey),
          Col(&RentalCustomerLedger::CustomerID, "customer_id", kIndex | kNotNull),
          Col(&RentalCustomerLedger::DeltaSeconds, "delta_seconds", kNotNull),
          Col(&RentalCustomerLedger::Reason, "reason", kNotNull),
          Col(&RentalCustomerLedger::RefID, "ref_id"),
          Col(&RentalCustomerLedger::BalanceAfter, "balance_after", kNotNull),
          Col(&RentalCustomerLedger::Note, "note"),
          Col(&RentalCustomerLedger::CreatedAt, "created_at", kIndex | kCreatedAt),
      }};
  return t;
}

// `code` is unique, so one code names at most one voucher. The state of a voucher is split across
// the indexed flags `is_used` and `is_revoked` and the `used_*` columns, and those columns may be
// empty.
template <>
const TableDef<RentalVoucher>& TableOf<RentalVoucher>() {
  static const TableDef<RentalVoucher> t{"rental_vouchers",
                                         {
                                             Col(&RentalVoucher::ID, "id", kPrimaryKey),
                                             Col(&RentalVoucher::Code, "code", kUnique | kNotNull),
                                             Col(&RentalVoucher::DurationSecs, "duration_secs", kNotNull),
                                             Col(&RentalVoucher::BonusSecs, "bonus_secs", 0, 0),
                                             Col(&RentalVoucher::PricePesos, "price_pesos", 0, 0.0),
                                             Col(&RentalVoucher::BatchID, "batch_id", kIndex),
                                             Col(&RentalVoucher::ExpiresAt, "expires_at"),
                                             Col(&RentalVoucher::IsUsed, "is_used", kIndex, false),
                                             Col(&RentalVoucher::IsRevoked, "is_revoked", kIndex, false),
                                             Col(&RentalVoucher::UsedAt, "used_at"),
                                             Col(&RentalVoucher::UsedByTabletID, "used_by_tablet_id"),
                                             Col(&RentalVoucher::UsedBySessionID, "used_by_session_id"),
                                             Col(&RentalVoucher::CreatedAt, "created_at", kCreatedAt),
                                         }};
  return t;
}

// `Add` returns the list, so the seven calls chain. The records get the numbers 20 through 26 in
// the order shown: tablets, pairing tokens, session logs, rates, customers, ledgers, vouchers.
void AddRentalTables(TableList& tables) {
  tables.Add<RentalTablet>(20)
      .Add<RentalPairingToken>(21)
      .Add<RentalSessionLog>(22)
      .Add<RentalRate>(23)
      .Add<RentalCustomer>(24)
      .Add<RentalCustomerLedger>(25)
      .Add<RentalVoucher>(26);
}

namespace rental {
namespace {

// The helper turns an empty optional into JSON null. A `Time` becomes its RFC 3339 text, and any
// other value goes through nlohmann's own conversion. For example, an unset `LastSeenAt` is
// written as `"lastSeenAt": null`. Because the branch uses `if constexpr`, the `*v` branch is
// never compiled for `Time`.
template <class M>
nlohmann::json OrNull(const std::optional<M>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<M, Time>) {
    return v->Rfc3339();
  } else {
    return *v;
  }
}

}  // namespace

// Every field is written except `DeviceToken`, so neither the stored digest nor a fresh token from
// `ClaimPairing` reaches the JSON through this function. `isOnline` comes from a field that has no
// column in the descriptor above, so its value is whatever the struct holds when it is written.
void to_json(nlohmann::json& j, const RentalTablet& r) {
  j = {{"id", r.ID},
       {"machineUuid", r.MachineUUID},
       {"name", r.Name},
       {"batteryPct", r.BatteryPct},
       {"isCharging", r.IsCharging},
       {"lastSeenAt", OrNull(r.LastSeenAt)},
       {"isOnline", r.IsOnline},
       {"sessionIsPaused", r.SessionIsPaused},
       {"pairedAt", r.PairedAt.Rfc3339()},
       {"updatedAt", r.UpdatedAt.Rfc3339()}};
  // Left out, not null, while the tablet is idle.
  if (!r.ActiveSessionID.empty()) j["activeSessionId"] = r.ActiveSessionID;
  // These two keys are added only while a session is set. An idle tablet's JSON therefore lacks
  // them entirely, where `lastSeenAt` would appear as null instead.
  if (r.SessionUnlockExpiresAt) j["sessionUnlockExpiresAt"] = r.SessionUnlockExpiresAt->Rfc3339();
}

// `token` is written exactly as the struct holds it. After `GeneratePairingToken` that is the raw
// 64-digit token meant for the tablet; for a row read back from the table it would be the digest.
void to_json(nlohmann::json& j, const RentalPairingToken& r) {
  j = {
      {"token", r.Token}, {"name", r.Name}, {"expiresAt", r.ExpiresAt.Rfc3339()}, {"createdAt", r.CreatedAt.Rfc3339()}};
}

// `endedAt` is null while the session is still open. `endReason` is written as stored, even when
// it is empty.
void to_json(nlohmann::json& j, const RentalSessionLog& r) {
  j = {{"id", r.ID},
       {"sessionId", r.SessionID},
       {"tabletId", r.TabletID},
       {"purchasedSeconds", r.PurchasedSeconds},
       {"pesosCollected", r.PesosCollected},
       {"coinsInserted", r.CoinsInserted},
       {"startedAt", r.StartedAt.Rfc3339()},
       {"endedAt", OrNull(r.EndedAt)},
       {"endReason", r.EndReason},
       {"createdAt", r.CreatedAt.Rfc3339()},
       {"updatedAt", r.UpdatedAt.Rfc3339()}};
}

// Every rate column is written one-to-one; the two timestamps are written as RFC 3339 text.
void to_json(nlohmann::json& j, const RentalRate& r) {
  j = {{"id", r.ID},
       {"amountPesos", r.AmountPesos},
       {"durationSecs", r.DurationSecs},
       {"bonusSecs", r.BonusSecs},
       {"label", r.Label},
       {"sortOrder", r.SortOrder},
       {"isActive", r.IsActive},
       {"createdAt", r.CreatedAt.Rfc3339()},
       {"updatedAt", r.UpdatedAt.Rfc3339()}};
}

// `PinHash` is left out, so no form of the PIN appears in the customer JSON. `lastLoginAt` is null
// until the customer's first login is recorded.
void to_json(nlohmann::json& j, const RentalCustomer& r) {
  j = {{"id", r.ID},
       {"phone", r.Phone},
       {"name", r.Name},
       {"balanceSeconds", r.BalanceSeconds},
       {"lastLoginAt", OrNull(r.LastLoginAt)},
       {"isBlocked", r.IsBlocked},
       {"createdAt", r.CreatedAt.Rfc3339()},
       {"updatedAt", r.UpdatedAt.Rfc3339()}};
}

// Every ledger field is written, `refId` and `note` as stored even when empty. `balanceAfter` is
// the stored value and is not recomputed from `deltaSeconds`.
void to_json(nlohmann::json& j, const RentalCustomerLedger& r) {
  j = {{"id", r.ID},
       {"customerId", r.CustomerID},
       {"deltaSeconds", r.DeltaSeconds},
       {"reason", r.Reason},
       {"refId", r.RefID},
       {"balanceAfter", r.BalanceAfter},
       {"note", r.Note},
       {"createdAt", r.CreatedAt.Rfc3339()}};
}

// `expiresAt`, `usedAt` and `usedByTabletId` go through `OrNull`, so each is null when unset.
// `usedBySessionId` is a plain string and stays a string even for an unused voucher.
void to_json(nlohmann::json& j, const RentalVoucher& r) {
  j = {{"id", r.ID},
       {"code", r.Code},
       {"durationSecs", r.DurationSecs},
       {"bonusSecs", r.BonusSecs},
       {"pricePesos", r.PricePesos},
       {"batchId", r.BatchID},
       {"expiresAt", OrNull(r.ExpiresAt)},
       {"isUsed", r.IsUsed},
       {"isRevoked", r.IsRevoked},
       {"usedAt", OrNull(r.UsedAt)},
       {"usedByTabletId", OrNull(r.UsedByTabletID)},
       {"usedBySessionId", r.UsedBySessionID},
       {"createdAt", r.CreatedAt.Rfc3339()}};
}

}  // namespace rental
}  // namespace qv
