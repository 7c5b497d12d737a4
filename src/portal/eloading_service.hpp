// E-loading: prepaid mobile airtime sold at the portal through an outside
// provider. The provider is not connected: the service is built locked and
// nothing unlocks it, so every purchase is refused. What works is the load
// catalogue (seeded into an empty table at start-up), the purchases list
// (always empty) and the summary of the local day's successful sales.
//
// Tables: e_load_transactions and e_load_products (this file's records).
// `locked_` is read under `mu_`; everything else is one database statement
// per call, from the request tasks. Days are the local days of the
// service's clock: a sale counts on the date part of its stored local time.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/status.hpp"
#include "core/time.hpp"
#include "store/mapper.hpp"

namespace qv {

class Config;
class Database;

// A row of e_load_products (the record's documented field names).
struct ELoadProduct {
  uint64_t ID = 0;
  std::string Code;     // unique, <= 30: network code "_" whole pesos
  std::string Name;     // <= 100: display name " Load " amount
  std::string Network;  // indexed, <= 20: the lower-case network word
  std::string Type;     // "regular"
  double Amount = 0;
  double Commission = 0;
  bool IsActive = false;  // default true
  int32_t SortOrder = 0;
};

// A row of e_load_transactions.
struct ELoadTransaction {
  uint64_t ID = 0;
  std::string Type;  // indexed
  std::string MobileNumber;
  std::string ProductCode;
  std::string ProductName;
  double Amount = 0;
  double Commission = 0;
  std::string Status;       // indexed; "success" counts in the summary
  std::string ReferenceNo;  // indexed
  std::string ProviderRefNo;
  std::string ClientMAC;
  std::string ClientIP;
  std::string ErrorMessage;
  Time CreatedAt;
  Time UpdatedAt;
};

template <>
const TableDef<ELoadProduct>& TableOf<ELoadProduct>();
template <>
const TableDef<ELoadTransaction>& TableOf<ELoadTransaction>();
void to_json(nlohmann::json& j, const ELoadProduct& p);
void to_json(nlohmann::json& j, const ELoadTransaction& t);

inline constexpr const char* kELoadLockedText = "e-loading service is locked: ECPay contract pending";

// The display name of a network word ("globe" -> "Globe"); other words unchanged.
std::string NetworkDisplayName(const std::string& network);

class ELoadingService {
 public:
  ELoadingService(Database& db, Config& cfg, const Clock& clock = RealClock());

  bool IsLocked() const;
  // The 60 products of the catalogue when the table is empty (a failed
  // count counts as empty; failed inserts are logged and skipped). Always
  // succeeds.
  qv::Status SeedDefaultProducts();
  // Active products ("" is every network; the lower-case word otherwise),
  // by network, sort order, amount. Error "failed to fetch products: <cause>".
  Result<std::vector<ELoadProduct>> GetProducts(const std::string& network);
  // Active products counted (a failed count counts 0).
  int64_t ActiveProductCount();
  struct Page {
    std::vector<ELoadTransaction> rows;
    int64_t total = 0;  // every row (a failed count counts 0)
  };
  // Newest first; limit below 1 gives 50, above 200 gives 200. Error
  // "failed to fetch transactions: <cause>".
  Result<Page> GetTransactions(int64_t limit, int64_t offset);
  // {"date","totalAmount","totalCommission","transactionCount"} of the local
  // day's successful sales. Error "failed to compute daily summary: <cause>".
  Result<nlohmann::json> GetDailySummary();
  // While locked (always): Unavailable kELoadLockedText; nothing is written.
  Result<ELoadTransaction> ProcessLoad(const std::string& mobile, const std::string& product_code,
                                       const std::string& mac, const std::string& ip);

 private:
  Database& db_;
  Config& cfg_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  bool locked_ = true;
};

}  // namespace qv
