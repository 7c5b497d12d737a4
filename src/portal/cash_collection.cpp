// The cash_collections table, the on-hand breakdown and the recording of a
// collection; see cash_collection.hpp.
#include "portal/cash_collection.hpp"

#include <nlohmann/json.hpp>

#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv {

template <>
const TableDef<CashCollection>& TableOf<CashCollection>() {
  static const TableDef<CashCollection> t{"cash_collections",
                                          {
                                              Col(&CashCollection::ID, "id", kPrimaryKey),
                                              Col(&CashCollection::AmountCollected, "amount_collected", kNotNull),
                                              Col(&CashCollection::CoinTotal, "coin_total", kNotNull),
                                              Col(&CashCollection::DigitalTotal, "digital_total", kNotNull),
                                              Col(&CashCollection::VoucherTotal, "voucher_total", kNotNull),
                                              Col(&CashCollection::Notes, "notes"),
                                              Col(&CashCollection::CollectedBy, "collected_by"),
                                              Col(&CashCollection::CreatedAt, "created_at", kCreatedAt),
                                              Col(&CashCollection::LastTransactionID, "last_transaction_id"),
                                          }};
  return t;
}

void to_json(nlohmann::json& j, const CashCollection& r) {
  j = nlohmann::json{{"id", r.ID},
                     {"amountCollected", r.AmountCollected},
                     {"coinTotal", r.CoinTotal},
                     {"digitalTotal", r.DigitalTotal},
                     {"voucherTotal", r.VoucherTotal},
                     {"notes", r.Notes},
                     {"collectedBy", r.CollectedBy},
                     {"createdAt", r.CreatedAt.Rfc3339()}};
}

Status ComputeOnHand(Conn& conn, OnHandBreakdown* out) {
  *out = OnHandBreakdown{};
  OnHandBreakdown b;
  Status top = conn.Query("SELECT COALESCE(MAX(id), 0) FROM transactions", {},
                          [&](const Row& r) { b.last_transaction_id = static_cast<uint64_t>(r.Int(0)); });
  if (!top.ok()) return top;

  // Sales, and coins that came with nobody holding the slot: in the box too.
  std::string where = "(status = ? OR (status = ? AND type = 'coin'))";
  SqlParams params = {std::string("completed"), std::string("unclaimed")};
  // The newest collection is the last one recorded (Find, not First: no
  // collection yet is the normal state, not a warning).
  auto found = Find<CashCollection>(conn, "ORDER BY id DESC LIMIT 1");
  if (!found.ok()) return found.status();
  if (!found->empty()) {
    const CashCollection* newest = &found->front();
    b.last_collection_at = newest->CreatedAt;
    if (newest->LastTransactionID) {
      where += " AND id > ?";
      params.push_back(static_cast<int64_t>(*newest->LastTransactionID));
    } else {
      where += " AND created_at > ?";
      params.push_back(newest->CreatedAt.StoredText());
    }
  }
  // Only rows that existed when the bound was read (one statement after
  // another on this connection may see a later commit otherwise).
  where += " AND id <= ?";
  params.push_back(static_cast<int64_t>(b.last_transaction_id));

  Status sums =
      conn.Query("SELECT type, SUM(amount_pesos) AS total FROM transactions WHERE " + where + " GROUP BY type", params,
                 [&](const Row& r) {
                   const std::string type = r.Text(0);
                   const double total = r.Real(1);
                   if (type == "coin") {
                     b.coin_total += total;
                   } else if (type == "gcash" || type == "maya" || type == "qrph") {
                     b.digital_total += total;
                   } else if (type == "voucher") {
                     b.voucher_total += total;
                   }
                 });
  if (!sums.ok()) return sums;
  *out = b;
  return Status();
}

OnHandBreakdown ComputeOnHand(Database& db) {
  Conn c = db.Acquire();
  OnHandBreakdown b;
  (void)ComputeOnHand(c, &b);
  return b;
}

Status RecordCashCollection(Database& db, CashCollection& rec, const Time& now) {
  CashCollection row = rec;
  if (row.CreatedAt.IsZero()) row.CreatedAt = now;
  Status s = db.Transaction([&](Conn& c) -> Status {
    OnHandBreakdown b;
    // Zeros stored for a failed read would drop the span's sales from both
    // this collection and the next span.
    if (Status read = ComputeOnHand(c, &b); !read.ok()) return read;
    row.CoinTotal = b.coin_total;
    row.DigitalTotal = b.digital_total;
    row.VoucherTotal = b.voucher_total;
    row.LastTransactionID = b.last_transaction_id;
    return Insert(c, row);
  });
  if (!s.ok()) return s;
  rec = row;
  return Status();
}

}  // namespace qv
