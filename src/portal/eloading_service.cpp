// ELoadingService: the catalogue, the purchases table and the day's summary.
#include "portal/eloading_service.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "store/config.hpp"
#include "store/database.hpp"

namespace qv {

// Maps purchase rows to e_load_transactions. Type, status and reference number are indexed for
// lookups. The two time columns are flagged so the mapper fills them at insert and update.
template <>
const TableDef<ELoadTransaction>& TableOf<ELoadTransaction>() {
  static const TableDef<ELoadTransaction> t{"e_load_transactions",
                                            {
                                                Col(&ELoadTransaction::ID, "id", kPrimaryKey),
                                                Col(&ELoadTransaction::Type, "type", kIndex),
                                                Col(&ELoadTransaction::MobileNumber, "mobile_number"),
                                                Col(&ELoadTransaction::ProductCode, "product_code"),
                                                Col(&ELoadTransaction::ProductName, "product_name"),
                                                Col(&ELoadTransaction::Amount, "amount"),
                                                Col(&ELoadTransaction::Commission, "commission"),
                                                Col(&ELoadTransaction::Status, "status", kIndex),
                                                Col(&ELoadTransaction::ReferenceNo, "reference_no", kIndex),
                                                Col(&ELoadTransaction::ProviderRefNo, "provider_ref_no"),
                                                Col(&ELoadTransaction::ClientMAC, "client_mac"),
                                                Col(&ELoadTransaction::ClientIP, "client_ip"),
                                                Col(&ELoadTransaction::ErrorMessage, "error_message"),
                                                Col(&ELoadTransaction::CreatedAt, "created_at", kCreatedAt),
                                                Col(&ELoadTransaction::UpdatedAt, "updated_at", kUpdatedAt),
                                            }};
  return t;
}

template <>
const TableDef<ELoadProduct>& TableOf<ELoadProduct>() {
  // The code column is unique: inserting an existing code fails, which SeedDefaultProducts logs
  // and passes over.
  static const TableDef<ELoadProduct> t{"e_load_products",
                                        {
                                            Col(&ELoadProduct::ID, "id", kPrimaryKey),
                                            Col(&ELoadProduct::Code, "code", kUnique),
                                            Col(&ELoadProduct::Name, "name"),
                                            Col(&ELoadProduct::Network, "network", kIndex),
                                            Col(&ELoadProduct::Type, "type"),
                                            Col(&ELoadProduct::Amount, "amount"),
                                            Col(&ELoadProduct::Commission, "commission"),
                                            Col(&ELoadProduct::IsActive, "is_active", 0, true),
                                            Col(&ELoadProduct::SortOrder, "sort_order"),
                                        }};
  return t;
}

void to_json(nlohmann::json& j, const ELoadProduct& p) {
  j = {{"id", p.ID},
       {"code", p.Code},
       {"name", p.Name},
       {"network", p.Network},
       {"type", p.Type},
       {"amount", p.Amount},
       {"commission", p.Commission},
       {"isActive", p.IsActive},
       {"sortOrder", p.SortOrder}};
}

// Times go out as RFC 3339 text. The keys are camelCase, as in the product JSON.
void to_json(nlohmann::json& j, const ELoadTransaction& t) {
  j = {{"id", t.ID},
       {"type", t.Type},
       {"mobileNumber", t.MobileNumber},
       {"productCode", t.ProductCode},
       {"productName", t.ProductName},
       {"amount", t.Amount},
       {"commission", t.Commission},
       {"status", t.Status},
       {"referenceNo", t.ReferenceNo},
       {"providerRefNo", t.ProviderRefNo},
       {"clientMac", t.ClientMAC},
       {"clientIp", t.ClientIP},
       {"errorMessage", t.ErrorMessage},
       {"createdAt", t.CreatedAt.Rfc3339()},
       {"updatedAt", t.UpdatedAt.Rfc3339()}};
}

namespace {

// `word` is the network value stored on products and matched by the "network" filter. `code`
// prefixes product codes and `display` starts product names.
struct LoadNetwork {
  const char* word;
  const char* code;
  const char* display;
};
constexpr LoadNetwork kLoadNetworks[] = {
    {"globe", "GLB", "Globe"}, {"smart", "SMT", "Smart"}, {"tnt", "TNT", "TNT"},
    {"tm", "TM", "TM"},        {"dito", "DITO", "DITO"},  {"sun", "SUN", "Sun"},
};
struct LoadAmount {
  int pesos;
  double commission;
};
// The commission is 5% of the amount up to 20 pesos and 6% from 30 pesos on: 30 gives 1.8 and 1000
// gives 60.
constexpr LoadAmount kLoadAmounts[] = {{10, 0.5}, {15, 0.75}, {20, 1},   {30, 1.8}, {50, 3},
                                       {100, 6},  {200, 12},  {300, 18}, {500, 30}, {1000, 60}};

}  // namespace

// Matches the stored word exactly. "globe" gives "Globe", and an unknown value such as "xyz" is
// returned unchanged.
std::string NetworkDisplayName(const std::string& network) {
  for (const auto& n : kLoadNetworks)
    if (network == n.word) return n.display;
  return network;
}

ELoadingService::ELoadingService(Database& db, Config& cfg, const Clock& clock) : db_(db), cfg_(cfg), clock_(clock) {}

bool ELoadingService::IsLocked() const {
  std::shared_lock l(mu_);
  return locked_;
}

// Seeds only when the table is empty. A failed count also seeds, since only a successful non-zero
// count returns early. The result is six networks by ten amounts, 60 products, with codes like
// "GLB_100" and names like "Globe Load 100". Failed inserts are logged and skipped, so success is
// always returned.
qv::Status ELoadingService::SeedDefaultProducts() {
  auto n = Count<ELoadProduct>(db_);
  if (n.ok() && *n > 0) return qv::Status();
  log::Info("eloading: seeding default products");
  int32_t order = 0;
  for (const auto& net : kLoadNetworks) {
    for (const auto& amount : kLoadAmounts) {
      ELoadProduct p;
      p.Code = std::string(net.code) + "_" + std::to_string(amount.pesos);
      p.Name = std::string(net.display) + " Load " + std::to_string(amount.pesos);
      p.Network = net.word;
      p.Type = "regular";
      p.Amount = amount.pesos;
      p.Commission = amount.commission;
      p.IsActive = true;
      // Pre-increment numbers the products 1 to 60 in table order. The logged count is therefore
      // the number attempted, not the number stored.
      p.SortOrder = ++order;
      if (qv::Status s = Insert(db_, p); !s.ok()) {
        log::Warn("eloading: failed to seed product", {{"code", p.Code}, {"error", s.message()}});
      }
    }
  }
  log::Info("eloading: seeded default products", {{"count", order}});
  return qv::Status();
}

// Lists only active rows, ordered by network, then sort_order, then amount. A failure is wrapped
// as "failed to fetch products".
Result<std::vector<ELoadProduct>> ELoadingService::GetProducts(const std::string& network) {
  auto rows = network.empty()
                  ? Find<ELoadProduct>(db_, "is_active = ? ORDER BY network, sort_order, amount", {int64_t{1}})
                  : Find<ELoadProduct>(db_, "is_active = ? AND network = ? ORDER BY network, sort_order, amount",
                                       {int64_t{1}, network});
  if (!rows.ok()) return rows.status().Wrap("failed to fetch products");
  return rows;
}

int64_t ELoadingService::ActiveProductCount() {
  auto n = Count<ELoadProduct>(db_, "is_active = ?", {int64_t{1}});
  return n.ok() ? *n : 0;
}

// The total is counted separately, and a failed count gives 0 instead of an error. A limit below 1
// becomes 50, a limit of 500 becomes 200, and a negative offset becomes 0. Newest rows come first,
// with id breaking ties so pages do not shift between equal times.
Result<ELoadingService::Page> ELoadingService::GetTransactions(int64_t limit, int64_t offset) {
  Page page;
  auto total = Count<ELoadTransaction>(db_);
  page.total = total.ok() ? *total : 0;
  if (limit < 1) limit = 50;
  if (limit > 200) limit = 200;
  if (offset < 0) offset = 0;
  auto rows = Find<ELoadTransaction>(db_, "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", {limit, offset});
  if (!rows.ok()) return rows.status().Wrap("failed to fetch transactions");
  page.rows = std::move(*rows);
  return page;
}

// Counts only "success" rows whose created_at text begins with the same ten characters as today's
// local day text. COALESCE makes the sums 0 when no row matches, so one row always comes back and
// the reply is filled.
Result<nlohmann::json> ELoadingService::GetDailySummary() {
  const std::string today = LocalDayText(clock_.Now());
  double amount = 0, commission = 0;
  int64_t count = 0;
  qv::Status s = db_.Query(
      "SELECT COALESCE(SUM(amount), 0) AS total_amount, COALESCE(SUM(commission), 0) AS total_commission, "
      "COUNT(*) AS txn_count FROM e_load_transactions WHERE status = ? AND substr(created_at, 1, 10) = ?",
      {std::string("success"), today}, [&](const Row& r) {
        amount = r.Real(0);
        commission = r.Real(1);
        count = r.Int(2);
      });
  if (!s.ok()) return s.Wrap("failed to compute daily summary");
  return nlohmann::json{
      {"date", today}, {"totalAmount", amount}, {"totalCommission", commission}, {"transactionCount", count}};
}

// The four arguments are unused and nothing is stored. Every call returns kUnavailable with the
// locked text, whether the lock is set or not.
Result<ELoadTransaction> ELoadingService::ProcessLoad(const std::string&, const std::string&, const std::string&,
                                                      const std::string&) {
  if (IsLocked()) return qv::Status::Unavailable(kELoadLockedText);
  // No provider is connected: an unlocked service would still sell nothing.
  return qv::Status::Unavailable(kELoadLockedText);
}

}  // namespace qv
