// The billing engine: the one service between the coin acceptors and the
// session table.
//
// It owns the coin slots (claims with a 60 s hold restarted by each coin, the
// list of customers waiting for a held slot, the 3 s grace window after a
// release), the pesos credited per client MAC, and their conversion into a
// session, a transaction row and the day's sales row when a hold ends.
//
// Invariants (all under mu_):
//   * a slot is held exactly when its holder MAC is non-empty; a held slot
//     has exactly one armed release timer, tagged with the hold's generation;
//   * a timer acts only on the hold it was armed for: every claim, coin and
//     release bumps the slot's generation, so a late timer finds a newer
//     generation and does nothing;
//   * a MAC has at most one accumulation, shared by every slot it holds;
//   * a coin credited to the previous holder inside the grace window is
//     converted for that holder when the window ends (unless that MAC holds a
//     slot again by then; its next release converts it).
//
// Locking: mu_ is held across a claim (including switching the relay on and
// storing the hold's row), across choosing the credited MAC and adding the
// coin (including the coin's pending transaction row, or the row of a coin
// nobody claimed), and across the release's bookkeeping (including switching
// the relay off and removing the hold's row, so a release can never switch
// off the relay of a newer holder). So mu_ comes before the database; it is
// released before the conversion, the session start, the sale's record and
// every socket write. Socket writes are queued under mu_ and sent afterwards
// by one sender at a time, so each MAC sees its events in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/status.hpp"
#include "core/timer_service.hpp"
#include "store/records.hpp"

namespace qv {

class Broadcaster;
class Conn;
class Database;
class SessionManager;

// The answer to a claim.
struct CoinslotClaim {
  bool ok = false;
  int remaining_secs = 0;     // seconds left of the other holder's hold when refused
  bool invalid_slot = false;  // the slot number is outside [0, kMaxCoinslot]
  // Refused because this MAC claimed too often without a coin; remaining_secs
  // is then the time left before it may claim again.
  bool barred = false;
  // Refused because the slot is kept for the customer who has waited
  // longest (see kWaiterTurn); remaining_secs is then that turn's time left.
  bool reserved = false;
};

// Pesos credited to one MAC and not yet converted (documented field names,
// like PendingSlot's).
struct CoinAccumulation {
  std::string MAC;
  std::string IP;
  double Amount = 0;
  // The "pending" transactions rows of its coins (one per credited coin),
  // settled in the same database transaction as the record they become.
  std::vector<uint64_t> PendingIDs;
  // Their session was stored before a restart (the rows were found
  // "converting"): only the sale is left to record.
  bool SessionStored = false;
};

// The outcome of a greedy conversion (minutes or megabytes).
struct RateConversion {
  int64_t units = 0;     // minutes or megabytes bought
  double remainder = 0;  // pesos left, rounded to centavos
};

class BillingEngine {
 public:
  // Slot numbers the engine accepts: 0 (the machine's own acceptor and the
  // ESP32 boards) up to this bound for other numbered slots.
  static constexpr int kMaxCoinslot = 15;
  static constexpr int kMaxBareReclaims = 3;
  static constexpr std::chrono::seconds kReclaimBar{60};
  // How long a slot freed by a hold without a coin is kept for the
  // customer who has waited longest.
  static constexpr std::chrono::seconds kWaiterTurn{30};

  // mode: returns "time" or "data" (portal.billingMode); null means "time".
  // clock: the time of holds, grace windows and stored rows.
  // timers: null makes the engine own a ThreadTimerService.
  BillingEngine(Database& db, SessionManager& sessions, std::function<std::string()> mode, Clock& clock = RealClock(),
                TimerService* timers = nullptr);
  ~BillingEngine();
  BillingEngine(const BillingEngine&) = delete;
  BillingEngine& operator=(const BillingEngine&) = delete;

  void SetHub(Broadcaster* hub);
  // Called with (slot, true) when a slot is claimed, (slot, false) when it is
  // released; both under the engine lock. Slots already held (restored at
  // boot) are switched on at once.
  void SetRelayCallback(std::function<void(int slot, bool on)> fn);

  // Claim by the portal. A live hold of another customer refuses the claim
  // (the claimer joins the waiting list once) with the seconds left, rounded
  // up; the customer is the pair, so the holder's MAC asking from another
  // address (a copied MAC) is another customer: it cannot take over the hold
  // and have the holder's coins credited to its own address.
  // A claim by the slot's last claimant with no coin since its previous
  // claim (made within two hold durations) is a bare re-claim; a coin ends
  // the run. Past kMaxBareReclaims in a row the claim is refused (barred),
  // the hold ends, and that MAC cannot claim any slot for kReclaimBar, so
  // nobody keeps the slot from paying customers by re-claiming it.
  // Refused claimers queue in the order they first waited and keep their
  // place across holds until they get the slot. When a hold ends without a
  // coin while customers wait, the slot is kept kWaiterTurn for the one who
  // has waited longest: any other claim is refused as busy (reserved; remaining_secs:
  // the turn's seconds left) and queues. So several MACs of one device that
  // hand the slot to each other without paying cannot keep a waiting
  // customer from it; a turn left unused lapses, its customer leaves the
  // queue, and the slot is free for all.
  CoinslotClaim ClaimCoinslotForSlot(const std::string& mac, const std::string& ip, int slot);
  // A coin of the given slot (0 for every acceptor): credited to the holder,
  // or within 3 s of a release to the previous holder, else lost with a
  // warning. Once ReleaseAllForShutdown has begun a coin is not credited
  // (kShuttingDown): a network acceptor is then told to send it again.
  // The coin's "pending" row is written before it is credited. When that
  // write fails, a `resendable` coin (a network acceptor's, which sends it
  // again) is not credited (kNotRecorded); any other coin is already in the
  // box and is credited all the same, with an error logged.
  // A coin with no holder (and no grace window) is recorded on its own: a
  // transactions row {type "coin", amount, mac "", status "unclaimed",
  // reference_id "board:<board>" (an ESP32 board) or "slot:<n>"}: counted in
  // the cash the box holds, never a sale. When that write fails a
  // resendable coin answers kNotRecorded.
  enum class CoinResult { kCredited, kNoHolder, kShuttingDown, kNotRecorded };
  CoinResult HandleCoinInsertAnonymous(double pesos, int slot, bool resendable = false, const std::string& board = "");
  // The unclaimed coins, newest first: {"unclaimed": [{"id", "amount",
  // "board" or "source", "created_at"}], "total": count, "totalPesos": sum}.
  Result<nlohmann::json> UnclaimedCoins();

  // True when mac held the slot and it was released ("user-done"); with an
  // ip (the portal's), only when that very pair held it, so a copied MAC on
  // another address cannot end the holder's hold.
  bool ReleaseCoinslotEarlyForSlot(const std::string& mac, int slot, const std::string& ip = "");
  // True when the slot had a holder and it was released ("admin-force").
  bool ForceReleaseCoinslotForSlot(int slot);
  bool ForceReleaseCoinslot() { return ForceReleaseCoinslotForSlot(0); }

  // One map per held slot: {"slot","mac","ip","remainingSecs","accumulated"}.
  std::vector<nlohmann::json> CoinslotStatusAll();
  // One map per free slot kept for a waiting customer's turn (kWaiterTurn):
  // {"slot", "for" (that customer's MAC), "remainingSecs"}. A turn whose time
  // has passed is not listed.
  std::vector<nlohmann::json> CoinslotReservationsAll();
  int CoinslotLockSeconds() const;

  // Orderly shutdown, before the sessions are persisted: releases every held
  // slot ("shutdown") and converts every credited total, including grace
  // coins whose window has not ended. Later claims are refused and later
  // coins are logged as not credited. Each hold's coinslot_holds row stays,
  // so after the restart the hold comes back for the time it had left and
  // the coin an acceptor sends again (it was told to during the stop) is
  // its holder's, as after a power cut.
  void ReleaseAllForShutdown();

  // Greedy conversion over the active time (or data) rates, most expensive
  // first; the remainder is rounded to centavos. Errors: "no active rates
  // configured", "no rate for %.2f pesos (minimum is %.2f)", "failed to
  // fetch rates: <cause>" (data: "no active data rates configured", "no data
  // rate for ...", "failed to fetch data rates: ...").
  Result<RateConversion> GetTotalMinutesForAmount(double pesos);
  Result<RateConversion> GetTotalDataForAmount(double pesos);

  // Records a payment in one database transaction: the transaction row (its
  // id stored into tx.ID), the client's total spent, the day's sales row and
  // the day's distinct client count (by local day). Error "save transaction:
  // <cause>" when the row could not be written (nothing is written then).
  Status RecordTransaction(Transaction& tx);
  // The same, also deleting the pending rows `settle` in its transaction.
  Status RecordTransaction(Transaction& tx, const std::vector<uint64_t>& settle);

  // The same inside the caller's database transaction (with the work that
  // must be stored with it, or not at all).
  Status RecordTransactionIn(Conn& c, Transaction& tx, const std::vector<uint64_t>& settle = {});

  // Money the release could not convert (below the cheapest rate, no rate
  // of the mode, a greedy conversion's remainder): one transactions row
  // {type "coin", amount, minutes 0, mac, status "failed", reference_id
  // "unconverted: <why>"}, and nothing else: it is visible to the operator
  // and never counts as a sale (no client total, no daily sales). With
  // `tell`, the portal sockets of the pair (mac, ip: where the coins were
  // dropped) get "coin:unconverted" {amount, reason, message}, message being
  // what the customer's page shows.
  void RecordUnconverted(const std::string& mac, const std::string& ip, double amount, const std::string& why,
                         bool tell, const std::vector<uint64_t>& settle = {});

  // Every credited coin is written at once as a transactions row {type
  // "coin", amount, mac, status "pending", reference_id "hold:<ip>"}; the
  // conversion deletes them in the database transaction that stores the
  // session's row, the sale and the remainder (or in the one that writes the
  // failed record), so the money is written exactly once and a cut leaves
  // either all of it or the coins still pending. At boot, after the session
  // table is loaded, the pending rows that a power cut left are converted
  // for their MAC (a session started or extended), as a release would have.
  // Rows an older version marked "converting" (session stored, sale not
  // yet) of a MAC with a live session only get their sale. Returns the
  // number of conversions made. Idempotent: converted rows are gone.
  int RecoverInterruptedHolds();

  // Every hold is also a coinslot_holds row {slot, mac, ip, expires_at,
  // remaining_ms}, written with the claim and each coin that restarts it
  // (and by the orderly stop's release, with what is left then) and deleted
  // with the release, so a restart keeps it: at boot each hold is held again
  // for the time it had left when stored, whatever the clock reads now (a
  // coin that a board re-sends after the cut still reaches its holder). A
  // row of an older version (no remaining_ms) is held for what its expiry
  // leaves, or deleted when that has passed. Returns the number restored.
  int RestoreHolds();

 private:
  struct PendingSlot {
    std::string MAC;
    std::string IP;
    Steady LockTime{};
    std::optional<TimerService::Id> LockTimer;
    uint64_t generation = 0;
    std::vector<std::string> WaitingMACs;
    // The address each waiting MAC (WaitingMACs, queue) last claimed from:
    // its "coinslot:available" goes to that pair.
    std::map<std::string, std::string> waiter_ips;
    std::string LastMAC, LastIP;
    Steady LastReleaseTime{};
    bool released_once = false;
    // The last claimant, when it claimed, and its claims since its last coin.
    std::string ClaimMAC;
    Steady ClaimTime{};
    int bare_reclaims = 0;
    // Refused claimers, longest waiting first; the one whose turn it is
    // and until when (empty: nobody's turn).
    std::deque<std::string> queue;
    std::string turn_of;
    Steady turn_until{};
  };
  // What a release hands to the work done outside the lock.
  struct Released {
    int slot = 0;
    std::string holder;
    std::optional<CoinAccumulation> acc;
    std::vector<std::pair<std::string, std::string>> waiters;  // (mac, ip)
  };
  struct Outbound {
    std::string mac;
    std::string ip;  // the pair the event is for
    std::string event;
    nlohmann::json data;
  };

  // Both under mu_. keep_stored: the slot's coinslot_holds row stays (the
  // orderly stop's release, undone by RestoreHolds at the next start).
  bool ReleaseLocked(int slot, Released* out, bool keep_stored = false);
  void ArmLocked(int slot, PendingSlot& ps);
  // Puts mac at the end of the slot's queue unless it is in it already, and
  // notes ip as where it waits.
  static void QueueWaiterLocked(PendingSlot& ps, const std::string& mac, const std::string& ip);
  // False (nothing changed) when the coin's row failed and it is resendable.
  bool AccumulateLocked(const std::string& mac, const std::string& ip, double pesos, bool resendable);
  void QueueLocked(std::string mac, std::string ip, std::string event, nlohmann::json data);
  // The slot's coinslot_holds row (failures are logged: the hold stands).
  void StoreHoldLocked(int slot, const PendingSlot& ps, std::chrono::milliseconds left);
  void ForgetHoldLocked(int slot);

  void OnLockTimer(int slot, uint64_t generation);
  void OnGraceTimer(uint64_t seq, std::string mac);
  // Outside mu_: conversion, log, "coinslot:available".
  void FinishRelease(Released r, const char* reason);
  void Convert(const std::string& mac, const CoinAccumulation& acc);
  void FinalizeCoinTime(const std::string& mac, const CoinAccumulation& acc);
  void FinalizeCoinData(const std::string& mac, const CoinAccumulation& acc);
  // What a conversion bought: the pesos paid for it, the minutes sold (0
  // in data mode), the pesos left over and why they bought nothing, the
  // session's seconds and bytes (0: unlimited), and the Error logged when
  // the session cannot be started.
  struct Purchase {
    double paid = 0;
    int32_t minutes = 0;
    double remainder = 0;
    std::string remainder_why;
    int32_t secs = 0;
    int64_t data_bytes = 0;
    const char* fail_msg = "";
  };
  // The session start with its sale, the remainder's record and the settled
  // coin rows in one transaction; the failed record when the start fails.
  // True when the time was given.
  bool FinishPurchase(const std::string& mac, const CoinAccumulation& acc, const Purchase& p);
  // The work FinishPurchase stores with the session row.
  std::function<Status(Conn&)> StorePurchase(const std::string& mac, const Purchase& p,
                                             const std::vector<uint64_t>& settle);
  void FlushOutbox();
  bool Release(int slot, const char* reason);

  Database& db_;
  SessionManager& sessions_;
  std::function<std::string()> mode_;
  Clock& clock_;
  std::unique_ptr<ThreadTimerService> own_timers_;
  TimerService* timers_;

  // The grace window after a release and the hold without a coin.
  const std::chrono::milliseconds accumulate_timeout_{3000};
  const std::chrono::milliseconds lock_duration_{60000};

  std::mutex mu_;  // over everything below
  Broadcaster* hub_ = nullptr;
  std::function<void(int, bool)> on_relay_;
  std::map<std::string, CoinAccumulation> accumulator_;
  std::map<int, PendingSlot> pending_slots_;
  std::map<std::string, Steady> barred_until_;         // MACs that re-claimed too often without a coin
  std::map<uint64_t, TimerService::Id> grace_timers_;  // pending grace timers by sequence
  uint64_t next_grace_ = 0;
  bool shutting_down_ = false;
  std::vector<Outbound> outbox_;

  std::mutex send_mu_;  // one sender at a time; taken after mu_ is released
};

}  // namespace qv
