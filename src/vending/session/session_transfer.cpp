// The operator's tools that move what is left of a live session: a merge
// into another MAC's session, a conversion into a voucher, and a transfer to
// another MAC and IP.
//
// The transfer starts the new session before it ends the old one, both under
// one taking of the write lock, so a failed start leaves the old session as
// it was and nothing can act on either MAC half-way.
#include "store/database.hpp"
#include "identity/identity.hpp"
#include "core/log.hpp"
#include "store/mapper.hpp"
#include "vending/session/session_internal.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

using namespace session_detail;
using nlohmann::json;


Result<std::string> SessionManager::drawVoucherCode() const {
  return options_.voucher_code ? options_.voucher_code() : GenerateVoucherCode(8);
}

Status SessionManager::MergeSessions(const std::string& sourceMAC, const std::string& targetMAC) {
  std::optional<ExpiredInfo> info;
  {
    std::unique_lock l(mu_);
    auto src = sessions_.find(sourceMAC);
    if (src == sessions_.end()) return Status::NotFound("no active session for source MAC " + sourceMAC);
    auto dst = sessions_.find(targetMAC);
    if (dst == sessions_.end()) return Status::NotFound("no active session for target MAC " + targetMAC);
    if (sourceMAC == targetMAC) return Status::Invalid("source and target MAC are the same");

    ActiveSession& s = src->second.s;
    ActiveSession& t = dst->second.s;
    const int32_t transferredSecs = s.RemainingSecs;
    t.RemainingSecs = AddSecs(t.RemainingSecs, transferredSecs);
    t.ExpiresAt += std::chrono::seconds(transferredSecs);
    int64_t transferredData = 0;
    if (s.DataLimit > 0 && t.DataLimit > 0 && s.DataLimit - s.DataUsed > 0) {
      transferredData = s.DataLimit - s.DataUsed;
      t.DataLimit += transferredData;
    }
    ColumnValues cols{{"expires_at", TimeValue(t.ExpiresAt)}, {"remaining_secs", IntValue(t.RemainingSecs)}};
    if (transferredData > 0) cols.push_back({"data_limit_bytes", IntValue(t.DataLimit)});
    (void)UpdateColumns<Session>(db_, t.SessionID, cols);
    const int32_t targetRemaining = t.RemainingSecs;

    info = removeSessionLocked(sourceMAC, "merge");  // invalidates s
    log::Info("session_manager: session merged",
              {{"source", sourceMAC}, {"target", targetMAC}, {"transferredSecs", transferredSecs}});
    emitLocked("session:merge", json{{"sourceMac", sourceMAC},
                                     {"targetMac", targetMAC},
                                     {"transferredSecs", transferredSecs},
                                     {"transferredData", transferredData},
                                     {"remainingSecs", targetRemaining}});
  }
  if (info) cleanupSessionExternal(*info);
  return Status();
}

Result<Voucher> SessionManager::SessionToVoucher(const std::string& mac) {
  Voucher v;
  std::optional<ExpiredInfo> info;
  {
    std::unique_lock l(mu_);
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return Status::NotFound("no active session for MAC " + mac);
    const ActiveSession& s = it->second.s;
    if (s.RemainingSecs < 30) {
      return Status::Invalid("session for MAC " + mac +
                             " has less than 30 seconds remaining — not enough to convert");
    }
    auto code = drawVoucherCode();  // its error reads "generate voucher code: ..."
    if (!code.ok()) return code.status();
    v.Code = *code;
    v.DurationMins = static_cast<int32_t>((static_cast<int64_t>(s.RemainingSecs) + 59) / 60);
    v.PricePesos = 0;
    v.IsUsed = false;
    if (Status st = Insert(db_, v); !st.ok()) return st.Wrap("save voucher");
    info = removeSessionLocked(mac, "voucher");
    log::Info("session_manager: session converted to voucher",
              {{"mac", mac}, {"code", v.Code}, {"durationMins", v.DurationMins}});
  }
  if (info) cleanupSessionExternal(*info);
  return v;
}

void SessionManager::expireSessionLocked(const std::string& mac, const std::string& reason) {
  auto info = removeSessionLocked(mac, reason);
  if (!info) return;
  // The MAC has no session now; its address may belong to another one (for
  // instance the transfer's new session on the same IP).
  const bool ipShared = ipInUseLocked(info->ip, mac, false);
  if (Status s = firewall_.BlockClient(mac, ipShared ? std::string() : info->ip); !s.ok()) {
    log::Error("session_manager: failed to block on expire", {{"mac", mac}, {"error", s.message()}});
  }
  if (Status s = bandwidth_.RemoveClientShaping(mac); !s.ok()) {
    log::Error("session_manager: failed to remove shaping on expire", {{"mac", mac}, {"error", s.message()}});
  }
  if (info->dataLimit > 0 && !ipShared) {
    if (Status s = firewall_.RemoveDataCounter(info->ip); !s.ok()) {
      log::Error("session_manager: failed to remove data counter", {{"mac", mac}, {"error", s.message()}});
    }
  }
}

Status SessionManager::AutoTransferSession(const std::string& oldMAC, const std::string& newMAC,
                                           const std::string& newIP) {
  std::unique_lock l(mu_);
  auto it = sessions_.find(oldMAC);
  if (it == sessions_.end()) return Status::NotFound("no active session for MAC " + oldMAC);
  const ActiveSession old = it->second.s;
  int64_t allowance = 0;
  if (old.DataLimit > 0) {
    allowance = old.DataLimit - old.DataUsed;
    // A zero allowance would start an unlimited session.
    if (allowance <= 0) {
      return Status::Invalid("session for MAC " + oldMAC + " has no data allowance left — nothing to transfer");
    }
  }

  if (newMAC == oldMAC) {
    // Same device, new address: end, then start again; a failed start puts
    // the old session back as it was.
    expireSessionLocked(oldMAC, "transfer");
    Status s = startLocked(newMAC, newIP, old.RemainingSecs, "transfer", old.SpeedUp, old.SpeedDown, allowance);
    if (!s.ok()) {
      Status back = startLocked(old.MAC, old.IP, old.RemainingSecs, "transfer", old.SpeedUp, old.SpeedDown, allowance);
      if (!back.ok()) {
        log::Error("session_manager: failed to restore session after failed transfer",
                   {{"mac", oldMAC}, {"error", back.message()}});
      }
      return s.Wrap("start transferred session");
    }
  } else {
    Status s = startLocked(newMAC, newIP, old.RemainingSecs, "transfer", old.SpeedUp, old.SpeedDown, allowance);
    if (!s.ok()) return s.Wrap("start transferred session");
    expireSessionLocked(oldMAC, "transfer");
  }
  log::Info("session_manager: session transferred",
            {{"from", oldMAC}, {"to", newMAC}, {"remainingSecs", old.RemainingSecs}});
  return Status();
}

}  // namespace qv
