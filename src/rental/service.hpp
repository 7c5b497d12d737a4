// The tablet rental: paired tablets driven over their own websocket, the
// rental sessions they are unlocked for (by the operator, a coin of the
// machine's acceptor, a customer's prepaid balance or a rental voucher), the
// rates a coin buys time at, the customers and their ledgered balance, the
// rental vouchers and the revenue read from the session logs.
//
// One Service per process, built at every start-up; its only state in memory
// is the arming (arm.hpp) and the per-tablet dispatch locks. It is used from
// the HTTP handler threads, from each tablet socket's frame handler and from
// the coin worker of the GPIO acceptor (ConsumeCoin).
//
// Errors are values whose text is the message, without a context prefix
// ("tablet not found", "seconds must be positive"), since the routes answer
// with exactly that text. Refusals that a route must tell apart are the
// named reasons below (core/status.hpp), told apart by identity.
//
// Threads and locks:
//   * Every command that changes a tablet's session (Unlock, AddTime, Pause,
//     Resume, ForceLock and the dispatch of a coin, a balance spend or a
//     voucher) runs under that tablet's dispatch lock, from the look-up of
//     the tablet to the event queued to its sockets. So two dispatches to one
//     idle tablet never both unlock it: the second sees the first's session
//     and adds its time. No other lock is taken under it except the hub's
//     (briefly, to copy a socket set) and the database's.
//   * ConsumeCoin runs one at a time (its own mutex); the arming's mutex is
//     held only inside Arm's operations.
//   * Each multi-step change is one database transaction (BEGIN IMMEDIATE);
//     every balance change is one conditional UPDATE inside it. A purchase
//     (a balance spend, a voucher) stores what pays for the time in the
//     same transaction as the session log and the tablet row, so a power
//     cut leaves the whole purchase or none of it; the tablet hears of it
//     only after the commit.
//   * Reconciles and heartbeats from a tablet are single statements and do
//     not take the dispatch lock: the tablet keeps the session clock and its
//     report wins over what the machine wrote last.
//
// Times: the service's clock gives every time it writes (in the process's
// local zone) and every expiry it tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/status.hpp"
#include "core/time.hpp"
#include "http/http.hpp"
#include "http/websocket_session.hpp"
#include "rental/arm.hpp"
#include "rental/records.hpp"

namespace qv {
class Config;
class Conn;
class Database;
class Hub;
class TabletClient;
}  // namespace qv

namespace qv::rental {

// The rental's routes answer 400 for a request they refuse, whatever the
// reason (an unknown or offline tablet, a blocked account, a spent pairing
// token): the tablets and the phone page rely on it, so those refusals carry
// kInvalid and the routes answer through the one mapping (WriteError(s)).
// A storage or system failure keeps its own code and is answered as one
// (500). The refusals below are told apart by identity (s.Is(kVoucherUsed));
// the comment names the answer where a route gives one of its own.
inline constexpr Reason kTabletNotFound{Code::kInvalid, "tablet not found"};
inline constexpr Reason kTabletOffline{Code::kInvalid, "tablet is offline"};
inline constexpr Reason kVoucherNotFound{Code::kNotFound, "voucher not found"};        // 404
inline constexpr Reason kVoucherUsed{Code::kConflict, "voucher already used"};         // 409
inline constexpr Reason kVoucherRevoked{Code::kConflict, "voucher has been revoked"};  // 409
inline constexpr Reason kVoucherExpired{Code::kRefused, "voucher has expired"};        // 410 on redeem
inline constexpr Reason kInsufficientBalance{Code::kInvalid, "insufficient balance"};  // 402 on use-time
inline constexpr Reason kBadCredentials{Code::kInvalid, "invalid phone or PIN"};       // 401; a failed attempt

struct ServiceOptions {
  // Keep-alive of the tablet sockets: a ping every 30 s, read deadline 70 s
  // renewed by each pong only, 10 s for each write.
  WsOptions tablet_socket = [] {
    WsOptions o;
    o.ping_interval = std::chrono::seconds(30);
    o.read_deadline = std::chrono::seconds(70);
    o.write_timeout = std::chrono::seconds(10);
    return o;
  }();
  const Clock* clock = nullptr;  // null: the real clock
};

// What a redemption gave.
struct VoucherRedemption {
  std::string session_id;
  int64_t seconds_given = 0;
};

struct VoucherStats {
  int64_t total = 0, used = 0, unused = 0, revoked = 0;
  double revenue_if_used = 0;
};

struct RevenueTotals {
  int64_t session_count = 0;
  int64_t total_seconds = 0;
  double pesos_collected = 0;
  int64_t coins_inserted = 0;
};

struct DailyRevenueRow {
  std::string date;  // the local day, "YYYY-MM-DD"
  RevenueTotals totals;
};

class Service {
 public:
  // The arming's time-to-live is rental.armTtlSeconds, read once here (60 s
  // when below 1 or without a configuration). config may be null.
  Service(Database& db, Hub& hub, Config* config, ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- tablets ------------------------------------------------------------
  // Every row by id, each with IsOnline from the hub.
  Result<std::vector<RentalTablet>> ListTablets();
  // The row (IsOnline filled), or none.
  Result<std::optional<RentalTablet>> GetTablet(uint64_t id);
  // "name required" for an empty name; stored as given; no existence check.
  Status Rename(uint64_t id, const std::string& name);
  // Deletes the row only (its tokens, logs, vouchers and ledger rows stay).
  Status Unpair(uint64_t id);

  // ---- pairing ------------------------------------------------------------
  // A one-time token for 10 minutes. The answer carries the token itself;
  // the table keeps only its digest. "name is required", "generate token:
  // ...", "store pairing token: ...".
  Result<RentalPairingToken> GeneratePairingToken(const std::string& name);
  // Claims the token for machine_uuid: a new tablet, or the known one with a
  // new device token, the token's name and no session. The token is taken
  // by one conditional delete inside the transaction, so one token pairs
  // one tablet. The answer's DeviceToken is the token itself (shown once).
  // "pairing_token and machine_uuid are required", "pairing token not
  // found", "pairing token expired", storage failures.
  Result<RentalTablet> ClaimPairing(const std::string& pairing_token, const std::string& machine_uuid);
  // The tablet whose device token this is, or none; "token required".
  Result<std::optional<RentalTablet>> AuthenticateByToken(const std::string& device_token);

  // ---- the tablet socket ------------------------------------------------------
  // GET /ws/phone. Plain-text refusals: 401 "missing token", 401 "invalid
  // token", 500 "auth error". The token comes from "Sec-WebSocket-Protocol:
  // rental_token, <token>" (the answer then names "rental_token") or else
  // the query parameter "token".
  Response HandlePhoneWS(Request& req);
  // One inbound frame of a tablet; never fails, logs what it skips.
  void HandleInbound(const std::string& machine_uuid, const std::string& frame);
  Status ApplyHeartbeat(const std::string& machine_uuid, int32_t battery_percent, bool charging, bool screen_on);
  // remaining_seconds from 0 to kMaxSeconds (below 1: no expiry);
  // "remaining_seconds out of range" beyond.
  Status ApplyReconcile(const std::string& machine_uuid, const std::string& session_id, int64_t remaining_seconds,
                        bool paused);

  // ---- sessions and commands ----------------------------------------------------
  // Seconds from 1 to kMaxSeconds ("seconds must be positive", "seconds out
  // of range"), pesos and coins of at most 1e9 either way ("pesos and coins
  // out of range"); "tablet not found", "tablet is offline",
  // "tablet has no active session" (AddTime).
  Result<std::string> Unlock(uint64_t tablet_id, int64_t seconds, double pesos, int64_t coins);
  Status AddTime(uint64_t tablet_id, int64_t seconds, double pesos, int64_t coins);
  Status Pause(uint64_t tablet_id);
  Status Resume(uint64_t tablet_id);
  // Closes the open log ("force-lock"), makes the tablet idle, sends
  // "phone:lock"; an idle tablet is left alone.
  Status ForceLock(uint64_t tablet_id);

  // ---- arming, coins and rates ------------------------------------------------
  Result<ArmedSelection> ArmForTablet(uint64_t tablet_id);
  std::optional<ArmedSelection> ArmedTablet() { return arm_.Current(); }
  void Disarm() { arm_.Clear(); }
  // Offers one coin to the armed tablet: (true, ok) when it unlocked the
  // tablet or added time; (false, ok) when the rental is off, nothing is
  // armed, the coin buys less than a second or the tablet is gone or
  // offline (the arming is then dropped); (false, error) when the
  // conversion or the dispatch failed (the arming stays). The caller gives
  // every coin not consumed to the billing engine.
  std::pair<bool, Status> ConsumeCoin(double pesos, int64_t coins);
  // The first active rate of exactly this amount (lowest sort order, then
  // id), else pesos x rental.secondsPerPeso rounded half away from zero;
  // "seconds out of range" past kMaxSeconds.
  Result<int64_t> SecondsForPesos(double pesos);
  Result<std::vector<RentalRate>> ListRates();
  // "amount_pesos must be positive", "duration_secs must be positive".
  Status CreateRate(RentalRate& rate);
  // Sets all six columns to rate's values; "id required" for id 0.
  Status UpdateRate(const RentalRate& rate);
  Status DeleteRate(uint64_t id);

  // ---- customers and their balance ---------------------------------------------
  Result<RentalCustomer> CreateCustomer(const std::string& phone, const std::string& name, const std::string& pin);
  Result<std::optional<RentalCustomer>> GetCustomer(uint64_t id);
  Result<std::optional<RentalCustomer>> GetCustomerByPhone(const std::string& phone);
  Result<std::vector<RentalCustomer>> ListCustomers();
  Status UpdateCustomer(uint64_t id, const std::string& name, const std::string& pin, bool blocked);
  Status DeleteCustomer(uint64_t id);
  // One bcrypt comparison whether or not the phone is known. Errors: the
  // phone's format, kBadCredentials, "account is blocked — contact the
  // operator", storage failures.
  Result<RentalCustomer> AuthenticateCustomer(const std::string& phone, const std::string& pin);
  // The ledgered change; the balance after it.
  Result<int64_t> AdjustBalance(uint64_t customer_id, int64_t delta, const std::string& reason,
                                const std::string& ref_id, const std::string& note);
  // Newest first; 50 rows when limit <= 0.
  Result<std::vector<RentalCustomerLedger>> ListLedger(uint64_t customer_id, int64_t limit);
  // Debits the balance and unlocks the tablet or adds to its session in one
  // transaction: the "use_time" ledger row carries the session id from the
  // start, and a dispatch that fails debits nothing. The session id and the
  // balance after the debit.
  Result<std::pair<std::string, int64_t>> UseTime(uint64_t customer_id, uint64_t tablet_id, int64_t seconds);

  // ---- vouchers ---------------------------------------------------------------
  struct GeneratedBatch {
    std::vector<RentalVoucher> vouchers;
    std::string batch_id;
  };
  Result<GeneratedBatch> GenerateVouchers(int64_t count, int64_t duration_secs, int64_t bonus_secs, double price,
                                          std::optional<Time> expires_at);
  Result<std::vector<RentalVoucher>> ListVouchers(const std::string& batch_id, std::optional<bool> used,
                                                  std::optional<Time> since, int64_t limit);
  Result<VoucherStats> Stats();
  Status RevokeVoucher(uint64_t id);
  Result<VoucherRedemption> RedeemVoucher(const std::string& code, uint64_t tablet_id);

  // ---- revenue ------------------------------------------------------------------
  // Logs by started_at, newest first; 500 rows when limit <= 0. The bounds
  // are compared in the process's local zone.
  Result<std::vector<RentalSessionLog>> ListSessions(std::optional<uint64_t> tablet_id, std::optional<Time> since,
                                                     std::optional<Time> until, int64_t limit);
  // Totals per local day of started_at, newest day first, from now moved
  // back `days` calendar days (30 when <= 0; at most 36500).
  Result<std::vector<DailyRevenueRow>> DailyRevenue(std::optional<uint64_t> tablet_id, int64_t days);
  // Totals of the sessions started since local midnight.
  Result<RevenueTotals> TodayTotals(std::optional<uint64_t> tablet_id);

  const Clock& clock() const { return clock_; }

 private:
  std::mutex& LockOf(uint64_t tablet_id);
  // The tablet with its online state, or the fixed refusals.
  Result<RentalTablet> OnlineTablet(uint64_t tablet_id);
  // Under the tablet's dispatch lock.
  // What pays for a dispatch, stored inside its transaction with the
  // session id it runs or starts: its failure rolls the whole dispatch back
  // (and is the dispatch's answer); nothing is sent then.
  using PaidWith = std::function<Status(Conn&, const std::string& session_id)>;
  Result<std::string> UnlockLocked(const RentalTablet& t, int64_t seconds, double pesos, int64_t coins,
                                   const PaidWith& paid = {});
  Status AddTimeLocked(const RentalTablet& t, int64_t seconds, double pesos, int64_t coins, const PaidWith& paid = {});
  Status SetPaused(uint64_t tablet_id, bool paused);
  // Unlock or add time, whichever the tablet's state asks for; the session
  // id it ran or started.
  Result<std::string> Dispatch(uint64_t tablet_id, int64_t seconds, double pesos, int64_t coins,
                               const PaidWith& paid = {});
  struct BalanceChange {
    int64_t balance_after = 0;
    uint64_t ledger_id = 0;
  };
  Result<BalanceChange> ChangeBalance(uint64_t customer_id, int64_t delta, const std::string& reason,
                                      const std::string& ref_id, const std::string& note);
  // The same inside the caller's transaction.
  Result<BalanceChange> ChangeBalanceIn(Conn& c, uint64_t customer_id, int64_t delta, const std::string& reason,
                                        const std::string& ref_id, const std::string& note);
  void Send(const std::string& machine_uuid, const char* event, const nlohmann::json& data);
  bool RentalEnabled() const;
  int64_t FlatSecondsPerPeso() const;
  Time Now() const { return Time::Now(clock_); }
  const std::string& DummyPinHash();

  Database& db_;
  Hub& hub_;
  Config* config_;
  ServiceOptions opts_;
  const Clock& clock_;
  Arm arm_;
  std::mutex consume_mu_;                   // one ConsumeCoin at a time
  std::array<std::mutex, 64> dispatch_mu_;  // tablet id -> its stripe
  std::mutex sockets_mu_;                   // guards sockets_
  // Each open tablet socket's registration in the hub, until it closes (or
  // the service goes).
  std::unordered_map<const WebSocketSession*, std::shared_ptr<TabletClient>> sockets_;
  std::once_flag dummy_once_;
  std::string dummy_hash_;
};

}  // namespace qv::rental
