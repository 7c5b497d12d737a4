// Rental vouchers: batches of prepaid codes worth rental seconds, their
// listing, statistics and revocation, and redemption on a tablet.
//
// A redemption claims its voucher with one conditional UPDATE (only while
// it is neither used nor revoked), so of two redemptions of one code only
// one gives time. The claim, with the tablet and session it paid for, is
// stored in the dispatch's own transaction beside the session log and the
// tablet row: a power cut or a failed write leaves the voucher either spent
// with its time or still good, never spent for nothing.
#include <set>

#include <nlohmann/json.hpp>

#include "core/cut_point.hpp"
#include "core/text.hpp"
#include "identity/identity.hpp"
#include "rental/service.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv::rental {

namespace {

// 30 symbols: no 0, 1, I, L, O or S.
constexpr std::string_view kRentalCodeAlphabet = "23456789ABCDEFGHJKMNPQRTUVWXYZ";

Result<std::string> GenerateRentalVoucherCode() {
  auto symbols = RandomCode(kRentalCodeAlphabet, 8);
  if (!symbols.ok()) return symbols.status();
  return "QXRV-" + symbols->substr(0, 4) + "-" + symbols->substr(4, 4);
}

}  // namespace

Result<Service::GeneratedBatch> Service::GenerateVouchers(int64_t count, int64_t duration_secs, int64_t bonus_secs,
                                                          double price, std::optional<Time> expires_at) {
  if (count < 1 || count > 1000) return Status::Invalid("count must be between 1 and 1000");
  if (duration_secs < 1) return Status::Invalid("duration_secs must be positive");
  if (bonus_secs < 0 || price < 0) return Status::Invalid("bonus_secs and price_pesos cannot be negative");
  if (duration_secs + bonus_secs > kMaxSeconds) return Status::Invalid("duration_secs and bonus_secs out of range");
  GeneratedBatch batch;
  batch.batch_id = GenerateUUID();
  std::set<std::string> codes;
  while (codes.size() < static_cast<size_t>(count)) {
    auto code = GenerateRentalVoucherCode();
    if (!code.ok()) return code.status().Wrap("generate code");
    codes.insert(*code);  // a code drawn twice in this batch is drawn again
  }
  const Time now = Now();
  for (const auto& code : codes) {
    RentalVoucher v;
    v.Code = code;
    v.DurationSecs = static_cast<int32_t>(duration_secs);
    v.BonusSecs = static_cast<int32_t>(bonus_secs);
    v.PricePesos = price;
    v.BatchID = batch.batch_id;
    v.ExpiresAt = expires_at;
    v.CreatedAt = now;
    batch.vouchers.push_back(std::move(v));
  }
  Status s = db_.Transaction([&](Conn& c) -> Status {
    for (auto& v : batch.vouchers)
      if (Status i = Insert(c, v); !i.ok()) return i;
    return Status();
  });
  if (!s.ok()) return s.Wrap("persist vouchers");
  return batch;
}

Result<std::vector<RentalVoucher>> Service::ListVouchers(const std::string& batch_id, std::optional<bool> used,
                                                         std::optional<Time> since, int64_t limit) {
  std::string where;
  SqlParams params;
  auto add = [&](const char* clause, SqlValue v) {
    if (!where.empty()) where += " AND ";
    where += clause;
    params.push_back(std::move(v));
  };
  if (!batch_id.empty()) add("batch_id = ?", batch_id);
  if (used) add("is_used = ?", int64_t{*used ? 1 : 0});
  if (since) add("created_at >= ?", Time::Local(since->instant).StoredText());
  if (limit <= 0) limit = 500;
  if (!where.empty()) where += ' ';
  where += "ORDER BY created_at DESC, id DESC LIMIT ?";
  params.push_back(limit);
  return Find<RentalVoucher>(db_, where, params);
}

Result<VoucherStats> Service::Stats() {
  VoucherStats st;
  auto total = Count<RentalVoucher>(db_);
  if (!total.ok()) return total.status();
  auto used = Count<RentalVoucher>(db_, "is_used = ?", {int64_t{1}});
  if (!used.ok()) return used.status();
  auto revoked = Count<RentalVoucher>(db_, "is_revoked = ?", {int64_t{1}});
  if (!revoked.ok()) return revoked.status();
  st.total = *total;
  st.used = *used;
  st.revoked = *revoked;
  st.unused = std::max<int64_t>(0, st.total - st.used - st.revoked);
  // A failed sum leaves 0.
  (void)db_.Query("SELECT COALESCE(SUM(price_pesos), 0) FROM rental_vouchers WHERE is_used = ?", {int64_t{1}},
                  [&](const Row& r) { st.revenue_if_used = r.Real(0); });
  return st;
}

Status Service::RevokeVoucher(uint64_t id) {
  auto n = db_.Exec("UPDATE rental_vouchers SET is_revoked = 1 WHERE id = ? AND is_used = ?",
                    {static_cast<int64_t>(id), int64_t{0}});
  if (!n.ok()) return n.status();
  if (*n == 0) return Status::Invalid("voucher not found or already used");
  return Status();
}

Result<VoucherRedemption> Service::RedeemVoucher(const std::string& code_in, uint64_t tablet_id) {
  const std::string code = ToUpper(Trim(code_in));
  if (code.empty()) return Status::Invalid("code is required");
  auto found = Find<RentalVoucher>(db_, "code = ? LIMIT 1", {code});
  if (!found.ok()) return found.status();
  if (found->empty()) return Status::Of(kVoucherNotFound);
  const RentalVoucher v = found->front();
  if (v.IsUsed) return Status::Of(kVoucherUsed);
  if (v.IsRevoked) return Status::Of(kVoucherRevoked);
  if (v.ExpiresAt && clock_.Now() > v.ExpiresAt->instant) return Status::Of(kVoucherExpired);
  auto tablet = OnlineTablet(tablet_id);
  if (!tablet.ok()) return tablet.status();

  const int64_t id = static_cast<int64_t>(v.ID);
  const int64_t seconds = v.TotalSeconds();
  auto session = Dispatch(tablet_id, seconds, v.PricePesos, 0, [&](Conn& c, const std::string& session_id) -> Status {
    auto claimed = c.Exec(
        "UPDATE rental_vouchers SET is_used = 1, used_at = ?, used_by_tablet_id = ?, used_by_session_id = ? "
        "WHERE id = ? AND is_used = 0 AND is_revoked = 0",
        {Now().StoredText(), static_cast<int64_t>(tablet_id), session_id, id});
    if (!claimed.ok()) return claimed.status();
    if (*claimed == 0) {
      // Another redemption or a revocation came first: nothing is stored.
      auto again = Find<RentalVoucher>(c, "id = ? LIMIT 1", {id});
      if (again.ok() && !again->empty() && again->front().IsUsed) return Status::Of(kVoucherUsed);
      return Status::Of(kVoucherRevoked);
    }
    CutPoint("rental-voucher:stored");
    return Status();
  });
  if (!session.ok()) return session.status();
  CutPoint("rental-voucher:committed");
  return VoucherRedemption{*session, seconds};
}

}  // namespace qv::rental
