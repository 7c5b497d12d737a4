// VoucherService: one-time redemption of Wi-Fi vouchers.
//
// The conditional UPDATE is the whole concurrency story: of racing requests
// for one code, SQLite lets exactly one change the row (is_used goes from 0
// to 1 once); the others find no changed row and are told why afterwards.
#include "vending/voucher_service.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv {

namespace {

std::string Normalise(const std::string& code) { return ToUpper(Trim(code)); }

// Why the voucher of `code` cannot be redeemed by `mac` at `now` (read on
// c), or the voucher itself when it can.
Result<Voucher> Check(Conn& c, const std::string& code, const std::string& mac, Time now) {
  // Find, not First: a wrong code is the guesser's, not a warning.
  auto found = Find<Voucher>(c, "code = ? LIMIT 1", {code});
  if (!found.ok()) return found.status().Wrap("look up voucher");
  if (found->empty()) return Status::Refused("voucher not found");
  Voucher* v = &found->front();
  if (v->IsUsed) {
    if (!mac.empty() && v->UsedByMAC == mac) return Status::Of(kVoucherUsedByAsker);
    return Status::Refused("voucher already used");
  }
  // Usable while its expiry is ahead; one expiring this very instant is
  // neither usable nor yet expired.
  if (v->ExpiresAt && *v->ExpiresAt < now) return Status::Refused("voucher has expired");
  if (v->ExpiresAt && !(now < *v->ExpiresAt)) return Status::Refused("voucher not found");
  return std::move(*v);
}

}  // namespace

VoucherService::VoucherService(Database& db, Clock& clock) : db_(db), clock_(clock) {}

Result<Voucher> VoucherService::Find(const std::string& raw_code, const std::string& mac) {
  Conn c = db_.Acquire();
  return Check(c, Normalise(raw_code), mac, Time::Now(clock_));
}

Status VoucherService::MarkUsed(Conn& c, const std::string& code, const std::string& mac) {
  const Time now = Time::Now(clock_);
  const std::string now_text = now.StoredText();
  auto changed = c.Exec(
      "UPDATE vouchers SET is_used = 1, used_by_mac = ?, used_at = ? "
      "WHERE code = ? AND is_used = ? AND (expires_at IS NULL OR expires_at > ?)",
      {mac, now_text, code, int64_t{0}, now_text});
  if (!changed.ok()) return changed.status().Wrap("mark voucher used");
  if (*changed > 0) return Status();
  // Nothing changed: find out why (the caller's transaction is rolled back).
  auto why = Check(c, code, mac, now);
  return why.ok() ? Status::Refused("voucher already used") : why.status();
}

Result<Voucher> VoucherService::Redeem(const std::string& raw_code, const std::string& mac) {
  const std::string code = Normalise(raw_code);
  std::optional<Voucher> redeemed;
  Status s = db_.Transaction([&](Conn& c) -> Status {
    if (Status m = MarkUsed(c, code, mac); !m.ok()) return m;
    auto v = First<Voucher>(c, "code = ?", {code});
    if (!v.ok()) return v.status().Wrap("fetch redeemed voucher");
    redeemed = std::move(v).value();
    return Status();
  });
  if (!s.ok()) return s;
  log::Info("voucher: redeemed", {{"code", code}, {"mac", mac}});
  return std::move(*redeemed);
}

Status VoucherService::UnRedeem(const std::string& code) {
  auto r = db_.Exec("UPDATE vouchers SET used_at = NULL, is_used = 0, used_by_mac = '' WHERE code = ? AND is_used = ?",
                    {code, int64_t{1}});
  if (!r.ok()) return r.status().Wrap("un-redeem voucher");
  log::Info("voucher: un-redeemed (session start failed)", {{"code", code}});
  return Status();
}

}  // namespace qv
