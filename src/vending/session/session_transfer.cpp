// The operator's tools that move what is left of a live session: a merge
// into another MAC's session, a conversion into a voucher, and a transfer to
// another MAC and IP.
//
// The transfer lets the new client through first, then starts the new
// session and ends the old one under one taking of the write lock, so a
// failed start leaves the old session as it was and nothing can act on
// either MAC half-way; both clients' names are held throughout, and the
// firewall and shaping commands run with no table lock held. What moves is
// the session as it is at that taking of the lock, and only while it is the
// one first read (same generation, address, paused or running).
#include "core/log.hpp"
#include "core/text.hpp"
#include "identity/identity.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "vending/session/session_internal.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

using namespace session_detail;
using nlohmann::json;

Result<std::string> SessionManager::DrawVoucherCode() const {
  return options_.voucher_code ? options_.voucher_code() : GenerateVoucherCode(8);
}

Status SessionManager::MergeSessions(const std::string& source_mac, const std::string& target_mac) {
  std::optional<ExpiredInfo> info;
  {
    std::unique_lock l(mu_);
    if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
    auto src = sessions_.find(source_mac);
    if (src == sessions_.end()) return Status::Refused("no active session for source MAC " + source_mac);
    auto dst = sessions_.find(target_mac);
    if (dst == sessions_.end()) return Status::Refused("no active session for target MAC " + target_mac);
    if (source_mac == target_mac) return Status::Refused("source and target MAC are the same");

    const ActiveSession& s = src->second.s;
    ActiveSession t = dst->second.s;  // the target as the merge leaves it
    const int32_t transferred_secs = s.RemainingSecs;
    t.RemainingSecs = AddSecs(t.RemainingSecs, transferred_secs);
    t.ExpiresAt += std::chrono::seconds(transferred_secs);
    int64_t transferred_data = 0;
    if (s.DataLimit > 0 && t.DataLimit > 0 && s.DataLimit - s.DataUsed > 0) {
      transferred_data = s.DataLimit - s.DataUsed;
      t.DataLimit += transferred_data;
    }
    ColumnValues cols{{"expires_at", TimeValue(t.ExpiresAt)}, {"remaining_secs", IntValue(t.RemainingSecs)}};
    if (transferred_data > 0) cols.push_back({"data_limit_bytes", IntValue(t.DataLimit)});
    // The target's new time and the source's end in one transaction: a
    // power cut leaves both sessions as they were or the merge whole.
    auto ended = EndTogetherLocked(src, "merge", [&](Conn& c) -> Status {
      auto u = UpdateColumns<Session>(c, t.SessionID, cols);
      return u.ok() ? Status() : u.status();
    });
    if (!ended.ok()) return ended.status().Wrap("merge sessions");
    info = std::move(*ended);  // s is gone; the target's entry stays valid
    dst->second.s = t;
    const int32_t target_remaining = t.RemainingSecs;

    log::Info("session_manager: session merged",
              {{"source", source_mac}, {"target", target_mac}, {"transferredSecs", transferred_secs}});
    EmitLocked("session:merge", json{{"sourceMac", source_mac},
                                     {"targetMac", target_mac},
                                     {"transferredSecs", transferred_secs},
                                     {"transferredData", transferred_data},
                                     {"remainingSecs", target_remaining}});
  }
  if (info) CleanupSessionExternal(*info);
  return Status();
}

Result<Voucher> SessionManager::SessionToVoucher(const std::string& mac) {
  Voucher v;
  std::optional<ExpiredInfo> info;
  {
    std::unique_lock l(mu_);
    if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return Status::Refused("no active session for MAC " + mac);
    const ActiveSession& s = it->second.s;
    if (s.RemainingSecs < 30) {
      return Status::Refused("session for MAC " + mac + " has less than 30 seconds remaining — not enough to convert");
    }
    auto code = DrawVoucherCode();  // its error reads "generate voucher code: ..."
    if (!code.ok()) return code.status();
    v.Code = *code;
    v.DurationMins = static_cast<int32_t>((static_cast<int64_t>(s.RemainingSecs) + 59) / 60);
    v.PricePesos = 0;
    v.IsUsed = false;
    // The voucher and the session's end in one transaction: a power cut
    // leaves the session or the voucher, never both.
    auto ended = EndTogetherLocked(it, "voucher", [&](Conn& c) { return Insert(c, v); });
    if (!ended.ok()) return ended.status().Wrap("save voucher");
    info = std::move(*ended);
    log::Info("session_manager: session converted to voucher",
              {{"mac", mac}, {"code", v.Code}, {"durationMins", v.DurationMins}});
  }
  if (info) CleanupSessionExternal(*info);
  return v;
}

void SessionManager::CutOff(const ExpiredInfo& info, bool keep_mac) {
  const std::string& mac = info.mac;
  // The MAC has no session now (or, with keep_mac, a new one on another
  // address); its address may belong to another session (for instance the
  // transfer's new session on the same IP).
  bool ip_shared = false;
  {
    std::shared_lock l(mu_);
    ip_shared = IPInUseLocked(info.ip, keep_mac ? std::string() : mac, false);
  }
  if (keep_mac) {
    if (!ip_shared && !info.ip.empty()) {
      if (Status s = firewall_.DisallowClient(mac, info.ip); !s.ok()) {
        log::Error("session_manager: failed to block on expire", {{"mac", mac}, {"error", s.message()}});
      }
    }
  } else {
    if (Status s = firewall_.BlockClient(mac, ip_shared ? std::string() : info.ip); !s.ok()) {
      log::Error("session_manager: failed to block on expire", {{"mac", mac}, {"error", s.message()}});
    }
    if (Status s = bandwidth_.RemoveClientShaping(mac); !s.ok()) {
      log::Error("session_manager: failed to remove shaping on expire", {{"mac", mac}, {"error", s.message()}});
    }
  }
  if (info.data_limit > 0 && !ip_shared) {
    if (Status s = firewall_.RemoveDataCounter(info.ip); !s.ok()) {
      log::Error("session_manager: failed to remove data counter", {{"mac", mac}, {"error", s.message()}});
    }
  }
}

namespace {
// The data a transfer moves (0 for a session without a limit); a limited
// session with nothing left is refused, as a zero allowance would start an
// unlimited one.
Status AllowanceOf(const ActiveSession& s, int64_t* allowance) {
  *allowance = 0;
  if (s.DataLimit <= 0) return Status();
  *allowance = s.DataLimit - s.DataUsed;
  if (*allowance <= 0) {
    return Status::Refused("session for MAC " + s.MAC + " has no data allowance left — nothing to transfer");
  }
  return Status();
}
}  // namespace

Status SessionManager::AutoTransferSession(const std::string& old_mac, const std::string& new_mac,
                                           const std::string& new_ip) {
  return TransferOf(old_mac, new_mac, new_ip, 0);
}

Status SessionManager::TransferOf(const std::string& old_mac, const std::string& new_mac, const std::string& new_ip,
                                  uint64_t generation) {
  // Both clients' names are held across the whole transfer; the table lock
  // only around the table and the rows, never across a command.
  const auto changed = [&] { return Status::Refused("session for MAC " + old_mac + " changed meanwhile"); };
  std::string old_ip;
  {
    std::shared_lock l(mu_);
    auto it = sessions_.find(old_mac);
    if (it == sessions_.end()) return Status::Refused("no active session for MAC " + old_mac);
    if (generation != 0 && it->second.generation != generation) return changed();
    old_ip = it->second.s.IP;
  }
  std::vector<std::string> names = ClientLocks::Of(ToLower(old_mac), old_ip);
  for (auto& n : ClientLocks::Of(ToLower(new_mac), new_ip)) names.push_back(std::move(n));
  ClientLocks::Hold hold(client_locks_, std::move(names));

  // 1. What moves, and whether the new MAC needs letting through.
  ActiveSession old;
  uint64_t old_gen = 0;
  int64_t allowance = 0;
  bool allow_new = false;
  uint64_t client_id = 0;
  {
    std::unique_lock l(mu_);
    if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
    auto it = sessions_.find(old_mac);
    if (it == sessions_.end()) return Status::Refused("no active session for MAC " + old_mac);
    old = it->second.s;
    old_gen = it->second.generation;
    if (generation != 0 && old_gen != generation) return changed();
    if (old.IP != old_ip) return changed();  // moved since: its names are not the ones held
    if (Status left = AllowanceOf(old, &allowance); !left.ok()) return left;
    allow_new = new_mac == old_mac || sessions_.count(new_mac) == 0;
  }
  std::optional<StartWork> later;
  std::optional<ExpiredInfo> ended;
  Status started;
  bool undo_allow = false;
  // At most twice: when the new MAC's session ends between the first look
  // and the rows (rare), the new MAC is let through first, as for a new
  // one, and the rows are tried again. No command runs under the lock.
  for (bool again = true; again;) {
    again = false;
    // 2. The new client through the firewall before any row changes.
    if (allow_new) {
      {
        std::unique_lock l(mu_);
        auto id = ClientRowLocked(new_mac, new_ip);
        if (!id.ok()) return id.status().Wrap("start transferred session");
        client_id = *id;
      }
      if (Status s = firewall_.AllowClient(new_mac, new_ip); !s.ok()) {
        log::Error("session_manager: failed to allow client in firewall",
                   {{"mac", new_mac}, {"ip", new_ip}, {"error", s.message()}});
        return s.Wrap("firewall allow").Wrap("start transferred session");
      }
    }
    // 3. The rows and the table.
    std::unique_lock l(mu_);
    auto it = sessions_.find(old_mac);
    // What moves is the session as it is now (the tick and the data poll
    // went on while the new client was let through), and only while it is
    // the one read in step 1: the same generation, address and state (a
    // pause or resume meanwhile is the customer's, not the transfer's).
    auto as_read = [&]() -> Status {
      if (it == sessions_.end() || it->second.generation != old_gen) {
        return Status::Refused("no active session for MAC " + old_mac);
      }
      const ActiveSession& now = it->second.s;
      if (now.IP != old.IP || now.PausedAt.has_value() != old.PausedAt.has_value()) return changed();
      int64_t left = 0;
      if (Status a = AllowanceOf(now, &left); !a.ok()) return a;
      old = now;
      allowance = left;
      return Status();
    };
    if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) {
      started = closing;
    } else if (Status st = as_read(); !st.ok()) {
      started = st;
    } else if (!allow_new && sessions_.count(new_mac) == 0) {
      // The new MAC's session ended meanwhile: let it through, then again.
      allow_new = again = true;
      continue;
    } else if (new_mac == old_mac) {
      // Same device, new address: end, then start again; a failed start puts
      // the old session back as it was.
      ended = RemoveSessionLocked(old_mac, "transfer");
      started = StartLocked(new_mac, new_ip, old.RemainingSecs, "transfer", old.SpeedUp, old.SpeedDown, allowance, {},
                            &later, client_id);
      if (!started.ok()) {
        ended.reset();
        later.reset();
        Status back = StartLocked(old.MAC, old.IP, old.RemainingSecs, "transfer", old.SpeedUp, old.SpeedDown, allowance,
                                  {}, nullptr, client_id);
        if (!back.ok()) {
          log::Error("session_manager: failed to restore session after failed transfer",
                     {{"mac", old_mac}, {"error", back.message()}});
        }
      }
    } else {
      // The new session's row (or the live one's extension) and the old one's
      // end in one transaction: a power cut leaves the time on one MAC.
      started = StartLocked(
          new_mac, new_ip, old.RemainingSecs, "transfer", old.SpeedUp, old.SpeedDown, allowance,
          [&](Conn& c) { return StoreEndIn(c, old_mac, old); }, &later, allow_new ? client_id : 0);
      if (started.ok()) {
        if (auto gone = sessions_.find(old_mac); gone != sessions_.end()) ended = EraseLocked(gone, "transfer");
      }
    }
    undo_allow = allow_new && !started.ok() && new_mac != old_mac && MACFreeLocked(new_mac);
    if (allow_new && !started.ok() && new_mac == old_mac && !IPInUseLocked(new_ip, std::string(), false)) {
      undo_allow = true;
    }
  }
  // 4. The commands, with no table lock held.
  if (undo_allow) {
    if (new_mac == old_mac) {
      (void)firewall_.DisallowClient(new_mac, new_ip);
    } else if (Status b = firewall_.BlockClient(new_mac, new_ip); !b.ok()) {
      log::Error("session_manager: failed to block client after a failed start",
                 {{"mac", new_mac}, {"ip", new_ip}, {"error", b.message()}});
    }
  }
  if (started.Is(kShuttingDown)) return started;
  if (!started.ok()) return started.Wrap("start transferred session");
  if (ended) CutOff(*ended, new_mac == old_mac);
  if (later) FinishStart(*later);
  log::Info("session_manager: session transferred",
            {{"from", old_mac}, {"to", new_mac}, {"remainingSecs", old.RemainingSecs}});
  return Status();
}

}  // namespace qv
