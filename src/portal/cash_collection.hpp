// Emptying the coin box: the CashCollection record, the money on hand since
// the last emptying, and the recording of a new emptying.
//
// The span since the last collection: every completed transaction stored
// after the newest collection row (the one with the highest id). A
// collection stores, besides the totals it counted, the id of the last
// transaction row that existed when it was recorded; the next span is the
// transactions with a higher id. Ids are handed out in commit order, so a
// sale is counted exactly once, in the collection or in the next span, even
// when it races the collection or the wall clock jumps (a board without a
// battery-backed clock before its first time sync). A collection row of an
// older version (no transaction id) bounds its span by its creation time
// instead (created_at > its created_at, as stored texts).
//
// RecordCashCollection computes the breakdown and inserts the row in one
// database transaction (BEGIN IMMEDIATE: no sale can be stored in between).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/status.hpp"
#include "core/time.hpp"
#include "store/records.hpp"

namespace qv {

class Conn;
class Database;

// Table cash_collections (migration 12). JSON: "id", "amountCollected",
// "coinTotal", "digitalTotal", "voucherTotal", "notes", "collectedBy",
// "createdAt"; the transaction bound is not shown.
struct CashCollection {
  uint64_t ID = 0;
  double AmountCollected = 0;                 // not null; as the operator entered it
  double CoinTotal = 0;                       // not null; coin sales of the span
  double DigitalTotal = 0;                    // not null; "gcash", "maya" and "qrph" sales
  double VoucherTotal = 0;                    // not null; voucher sales
  std::string Notes;                          // <= 500 declared
  std::string CollectedBy;                    // <= 100 declared
  Time CreatedAt;                             // set at insert; the start of the next span
  std::optional<uint64_t> LastTransactionID;  // the last transaction row counted (or passed)
};

template <>
const TableDef<CashCollection>& TableOf<CashCollection>();
void to_json(nlohmann::json& j, const CashCollection& r);

// The money sold since the newest collection, by kind; coin_total also
// holds the coins that came with nobody holding the slot (unclaimed).
struct OnHandBreakdown {
  double coin_total = 0;
  double digital_total = 0;
  double voucher_total = 0;
  std::optional<Time> last_collection_at;  // absent when nothing was ever collected
  uint64_t last_transaction_id = 0;        // the highest transaction id when computed
};

// The breakdown over one connection. A failed read leaves the totals at 0
// (and is returned for the caller that must not store zeros).
Status ComputeOnHand(Conn& conn, OnHandBreakdown* out);
// The same on a leased connection; zeros on failure.
OnHandBreakdown ComputeOnHand(Database& db);

// Fills the totals and the transaction bound of `rec` from the breakdown
// and inserts it, in one transaction; rec.CreatedAt is `now` when zero.
// Errors: the database's (nothing stored).
Status RecordCashCollection(Database& db, CashCollection& rec, const Time& now);

}  // namespace qv
