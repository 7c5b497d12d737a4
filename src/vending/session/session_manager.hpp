// The session table: at most one live Wi-Fi session per client MAC.
//
// SessionManager owns the in-memory table, is the only writer of the
// `sessions` rows, keeps the firewall's allowed sets, the per-client shaping
// and the per-IP data counters in step with the table, and reports every
// change as a session event. Every way a session begins, changes or ends goes
// through it: purchases (billing engine), vouchers and free time (portal), the
// operator's tools, the boot reload, the shutdown file and the one-second tick.
//
// Invariants (under mu_):
//   * one entry per MAC, keyed by the MAC text exactly as the caller passed it;
//   * every entry has a `sessions` row with is_active true that mirrors it as
//     of its last write (the tick writes every 30 s of countdown);
//   * a running entry (no PausedAt) is allowed in the firewall and shaped; a
//     data-limited entry has a data counter on its IP, running or paused; a
//     paused entry is blocked;
//   * every entry carries a generation, unique for the life of the process.
//     Work done after the lock is released (the clean-up of an ended session,
//     the block of a pause) re-checks, under the lock, before each external
//     step that the MAC has not started a newer session (or been resumed), and
//     leaves an IP alone that another running session now uses.
//
// Lock discipline:
//   * lease_move_mu_ (one lease move at a time) is taken with no other lock
//     held, after the link probe, and before the client's names and mu_;
//     refusals_mu_ guards only its map and is never held across a call;
//   * mu_ (the session lock, reader/writer) is taken before the firewall's
//     command queue, the shaping lock and the database, never the other way;
//   * it is never taken while the billing engine's lock or the configuration
//     lock is held, nor by a caller that holds a leased database connection
//     (Conn, Database::Transaction), and never upgraded from read to write;
//   * events are queued under mu_ without ever waiting: when the queue is
//     full the event is dropped with a warning;
//   * the event callback runs on the pump thread outside every lock; it may
//     call back into the manager (readers or operations), never Stop();
//   * no firewall or shaping command ever runs under mu_ (read or write):
//     each runs with its client's names held (client_locks.hpp) after a
//     re-check of the table under mu_ that is let go before the command, so
//     a slow command holds up only its own client, never the tick, the
//     readers or another customer. A purchase waits for its own firewall
//     allow (before its row is stored) and its shaping, each behind the
//     commands already waiting in that manager's queue, and for no lock
//     that another client's command holds.
//
// Threads: the event pump (started by the constructor) and the workers
// (session_worker.hpp), each started by its first job: the data-counter
// poll, the cut and the tear-down of the sessions the tick ends, the
// firewall reconciliation, and the boot reload's one-by-one fallback. The
// tick itself never runs an external command: it counts down, writes rows,
// queues events and hands the rest to the workers, so its pace stays the
// wall clock's however slow the firewall is. Stop() waits for a tick in
// progress, closes the queue, lets the pump deliver what is queued, lets the
// workers finish what they hold, and joins every thread; the destructor
// calls Stop(). The caller's one-second timer must be stopped before Stop()
// is called and must not call Tick() after it returns past the
// destruction of the manager.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/status.hpp"
#include "identity/neighbour.hpp"
#include "network/enforcement.hpp"
#include "store/records.hpp"
#include "vending/session/client_locks.hpp"
#include "vending/session/session_worker.hpp"

namespace qv {

class Conn;
class Database;

// Work that must be stored in the same database transaction as a session
// start's own row (see StartSessionSecs).
using SessionRowHook = std::function<Status(Conn&)>;

// A session start the firewall refused to let through: the firewall's own
// failure, its code kept, as "firewall allow: <cause>".
inline constexpr Reason kFirewallAllowFailed{Code::kError, "firewall allow"};

// Every change of a session (a start, an extension, a pause or resume, an
// end by the operator's tools or a kick) once the shutdown file is being
// written: a change carried out after the file would be undone or repeated
// by the file at the next start, so none is. The answer is 503 and the
// caller may send the request again after the restart.
inline constexpr Reason kShuttingDown{Code::kUnavailable, "shutting down, try again"};

// A purchase asked from an address other than that of the MAC's live
// session, with SessionTerms::own_pair_only: the session is another
// device's (a copied MAC), so nothing is added to it.
inline constexpr Reason kSessionOfAnotherPair{Code::kRefused, "the MAC's session is on another address"};

// Fixed values and injected behaviour; the defaults are the production ones.
struct SessionManagerOptions {
  // The shutdown file; written through "<path>.tmp" and a rename.
  std::string persist_path = "/opt/quelvano/data/persisted_sessions.json";
  // Waits between block / flush retries. Tests pass a recording no-op.
  std::function<void(std::chrono::milliseconds)> sleep;  // default: sleep_for
  std::chrono::milliseconds retry_delay{500};
  // Capacity of the event queue.
  size_t event_queue_capacity = 256;
  // Draws an 8-symbol voucher code; its error reads "generate voucher code:
  // ...". Default: GenerateVoucherCode(8).
  std::function<Result<std::string>()> voucher_code;
  // The DHCP server's lease files, the first that opens read
  // (dhcp_leases.hpp); empty: the reconciliation follows no address change.
  std::vector<std::string> lease_files;
  // Whether a session's address still answers at the link layer with the
  // session's MAC: a lease moves a session only off an address that is
  // gone. Default: an ARP probe (neighbour::ProbeIPv4), about a second
  // when nothing answers.
  std::function<neighbour::LinkAnswer(const std::string& ip, const std::string& mac)> link_probe;
  // How long a new session (without SessionTerms::wait_for_firewall) may
  // wait for its firewall allow to be taken up before it is refused with
  // kFirewallBusy, nothing carried out.
  std::chrono::milliseconds allow_wait{3000};
};

// One live session (a copy when handed out; changing it changes nothing).
// Its field names are the documented ones.
struct ActiveSession {
  uint32_t SessionID = 0;
  std::string MAC;
  std::string IP;
  SysTime ExpiresAt{};
  std::optional<SysTime> PausedAt;  // present while paused
  int32_t RemainingSecs = 0;        // the session clock
  int32_t SpeedUp = 0;              // kbps, 0 = shaping default
  int32_t SpeedDown = 0;
  int64_t DataLimit = 0;         // bytes, 0 = unlimited
  int64_t DataUsed = 0;          // bytes as of the last poll
  int64_t DataUsedBaseline = 0;  // bytes used before the present counter existed
};

// What the locked part of ending a session hands to the clean-up.
struct ExpiredInfo {
  std::string mac;
  std::string ip;
  uint32_t session_id = 0;
  int64_t data_used = 0;
  int64_t data_limit = 0;
  int32_t remaining_secs = 0;
  uint64_t generation = 0;
  Steady ended_at{};  // when the table let it go (the clean-up's lateness)
};

// One entry of the shutdown file (the fields are the file's keys).
struct PersistedSession {
  std::string mac;
  std::string ip;
  int32_t remainingSecs = 0;
  int64_t dataRemainingBytes = 0;
  uint32_t rateId = 0;
  bool paused = false;
  // When the file was written (RFC 3339); files of older versions have none
  // and their own modification time stands for it.
  std::string savedAt;
};

// The reconciliation's repairs: pairs to allow and to block (ip may be empty).
struct ReconcileActions {
  std::vector<ClientAddr> allow;
  std::vector<ClientAddr> block;
};

// Receives each session event, in queue order, on the pump thread.
using SessionEventFn = std::function<void(const std::string& event, const nlohmann::json& data)>;

// What a session is sold with beside its time: the speeds in kbit/s (below
// 1: the default rate) and the data allowance in bytes (0: unlimited).
// A new session waits for its firewall allow at most
// SessionManagerOptions::allow_wait, and is otherwise refused with
// kFirewallBusy with nothing done, so that its caller can answer in time;
// wait_for_firewall lifts that bound for a start whose payment is already
// taken (coins in the box), which waits as long as the firewall needs.
// own_pair_only: a live session of the MAC on another address is not
// extended; the start is refused with kSessionOfAnotherPair before its row
// hook runs (a voucher stays unspent). Coins, whose money is in the box,
// never ask it.
struct SessionTerms {
  int32_t up_kbps = 0;
  int32_t down_kbps = 0;
  int64_t data_limit_bytes = 0;
  bool wait_for_firewall = false;
  bool own_pair_only = false;
};

class SessionManager {
 public:
  // Empty table; starts the event pump.
  SessionManager(Database& db, ClientFirewall& firewall, ClientShaper& bandwidth, Clock& clock,
                 SessionManagerOptions options = {});
  ~SessionManager();  // Stop()
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  void SetEventCallback(SessionEventFn fn);

  // ---- operations (errors are the refusal / failure texts) -----------------
  // A refusal of the table ("no active session for MAC ...", "session for MAC
  // ... is already paused", the extension limits, a merge or conversion the
  // session cannot take) has the code kRefused; a failure of the database,
  // the firewall or the code source keeps its own code. Extend, pause,
  // resume and kick write the session's row before the table changes: when
  // it cannot be written they fail ("extend session: <cause>", "pause
  // session: ...", "resume session: ...", "kick session: ...") and leave
  // the session as it was.

  // Starts a session, or extends the MAC's live session by secs (a data
  // purchase on a live data-limited session also raises its limit).
  // with_row, when given, runs inside the database transaction that writes
  // the session's row (the new row, or the extension's update): both are
  // stored or neither, and when either fails the start fails and the table
  // is left as it was (without a hook a failed extension update is only
  // logged; the row is written again by the next save). With a hook a new
  // client is allowed in the firewall before the transaction (and blocked
  // again when it fails), so nothing undoes a stored row.
  Status StartSessionSecs(const std::string& mac, const std::string& ip, int32_t secs, const std::string& session_type,
                          const SessionTerms& terms = {}, const SessionRowHook& with_row = {});
  // The same with the duration in minutes.
  Status StartSession(const std::string& mac, const std::string& ip, int32_t minutes, const std::string& session_type,
                      const SessionTerms& terms = {});
  Status ExtendSession(const std::string& mac, int32_t minutes);
  // pair_ip not empty: only the session of that very pair (its address is
  // pair_ip); a session of the MAC on another address is refused as
  // "no active session for MAC ..." (a copied MAC gets nothing). Empty:
  // the operator's, whatever the address. Resume keeps the session's own
  // address; only a lease moves it (FollowClient, FollowDhcpLeases).
  Status PauseSession(const std::string& mac, const std::string& pair_ip = "");
  Status ResumeSession(const std::string& mac, const std::string& pair_ip = "");
  Status KickSession(const std::string& mac);

  // Operator tools.
  Status MergeSessions(const std::string& source_mac, const std::string& target_mac);
  Result<Voucher> SessionToVoucher(const std::string& mac);
  // Moves what is left of old_mac's session to (new_mac, new_ip). The
  // session as it was first read is what moves: when it changed meanwhile
  // (ended or replaced, paused or resumed, moved to another address) the
  // transfer is refused ("... changed meanwhile") and nothing moves.
  Status AutoTransferSession(const std::string& old_mac, const std::string& new_mac, const std::string& new_ip);

  // The checked move for a client of mac asking from ip: when mac's live
  // session (running or paused) is on another address, the MAC's current
  // DHCP lease names ip (FollowDhcpLeases's rule) and the session's address
  // no longer answers with the MAC (link_probe), the session moves to ip
  // first. True when mac's session is now on ip. An address that still
  // answered is not probed again for the same move for a few seconds, so a
  // device asking again and again costs one probe. Runs the probe on the
  // caller's thread (about a second when the old address is silent).
  //
  // The lease move's protocol (this, FollowDhcpLeases, MoveIfGone):
  //   1. decided under the read lock: the session (by its generation), its
  //      address `from`, the leased address `to`;
  //   2. the probe of `from`, with no lock held (pause, resume, kick, the
  //      tick, purchases and other moves go on meanwhile);
  //   3. under lease_move_mu_ (one move at a time), rechecked under the read
  //      lock: already on `to` (another move won) is done; the session gone
  //      or replaced by a newer one (another generation: the probe was not
  //      about it; a purchase from `from` proves `from` alive), off `from`,
  //      or `to` now another session's, moves nothing; else its state now
  //      (paused or running) decides how it moves;
  //   4. the move's own step under the write lock, with the client's names
  //      held, checks again that the session is that generation, on
  //      `from`, in that state; a change in between refuses the move and
  //      nothing moves (the next request or pass decides afresh). The time
  //      and data that move are the session's at that step, not at step 1.
  // So whatever lands before step 4 wins (the move acts on it or gives
  // way), and what lands after acts on the moved session on `to`.
  bool FollowClient(const std::string& mac, const std::string& ip);

  // ---- readers (copies) ----------------------------------------------------

  std::optional<ActiveSession> GetActiveByMAC(const std::string& mac) const;
  std::vector<ActiveSession> GetAllActive() const;  // paused included, no fixed order
  // True once Start() has loaded the active rows: from then on every active
  // row has its entry in the table, so the readers answer for the rows.
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }
  // GetActiveByMAC without waiting, for answers that must not block: false
  // when the rows are not loaded yet or the table is being changed at this
  // moment (its lock is held for writing); else true with *out set.
  bool TryGetActiveByMAC(const std::string& mac, std::optional<ActiveSession>* out) const;

  // ---- the clock -----------------------------------------------------------

  // The countdown of the time since the last tick: one second when the
  // ticks keep their pace, the whole seconds passed on the steady clock when
  // a tick came late (a loaded board or a slow disk skips tick slots; each
  // skipped second is still charged, so no customer gets free time and the
  // session clocks keep to the wall clock). Calls are serialised. Every 5th tick asks the
  // poll worker for a data poll (PollDataUsage); a session whose data use
  // has reached its limit ends on the next tick. The clean-up of the
  // sessions a tick ends runs on the clean-up worker.
  void Tick();
  // One data poll, on the caller's thread: one GetDataUsages listing for
  // every running data-limited session, handed to the table under the lock
  // (a reading counts only for the session and IP it was taken for). A
  // failed listing changes nothing.
  void PollDataUsage();
  int32_t TickCount() const { return tick_count_.load(); }

  // ---- persistence and lifecycle -------------------------------------------

  // The boot reload of the active rows: the table under the lock, then one
  // firewall batch and one shaping batch with no lock held. A failed batch
  // is logged ("session_manager: firewall batch failed, allowing one by
  // one", "session_manager: shaping batch failed, shaping one by one"
  // {count, error}) and its clients are done one at a time on the boot
  // worker, which Stop ends between two clients.
  Status Start();
  // Reads (and deletes) the shutdown file; returns the number of sessions started.
  int RestoreSessions();
  // Writes the shutdown file atomically (temp file, fsync, rename, fsync dir),
  // each entry stamped with the file's time ("savedAt"). From the moment it
  // takes the table every session change is refused with kShuttingDown (the
  // check sits under the table lock, so none slips between the table as the
  // file holds it and the file); the tick and Stop's last saves go on.
  Status PersistSessions();
  // Saves every session's clock, closes the event queue and joins the pump and
  // the four workers. Idempotent. Operations still work afterwards but queue
  // no events.
  void Stop();

  // ---- reconciliation ------------------------------------------------------

  // One pass, on the caller's thread (the tick runs it on the worker). It
  // first follows the DHCP leases (FollowDhcpLeases).
  void ReconcileFirewall();
  // The pure comparison. allowed: lower-case MACs in the firewall; running and
  // paused: lower-case MAC to IP; last_ips: lower-case MAC to the IP of its
  // latest ended session (used for MACs allowed without a session, unless a
  // running session uses that IP).
  static ReconcileActions ComputeReconcileActions(const std::set<std::string>& allowed,
                                                  const std::map<std::string, std::string>& running,
                                                  const std::map<std::string, std::string>& paused,
                                                  const std::map<std::string, std::string>& last_ips = {});

  // ---- for tests and benchmarks --------------------------------------------

  // Blocks until the pump has handed every event queued so far to the callback.
  void WaitForEvents();
  // Blocks until no reconciliation pass is running or requested.
  void WaitForReconciliation();
  // Blocks until the data polls, clean-ups and reconciliation passes that
  // the ticks so far asked for have run.
  void WaitForTickWork();  // the boot worker's one-by-one work too
  // Events dropped because the queue was full.
  uint64_t DroppedEvents() const { return dropped_.load(); }

 private:
  struct Entry {
    ActiveSession s;
    uint64_t generation = 0;
    // The row's remaining time could not be written when it was due: the
    // next tick writes it, whatever the count.
    bool row_behind = false;
  };
  using Table = std::unordered_map<std::string, Entry>;  // by MAC
  // One running session's "session:tick", in compact form: the pump turns
  // it into JSON outside the lock.
  struct TickItem {
    std::string mac;
    std::string ip;
    int32_t remaining_secs = 0;
    int64_t data_used = 0;
    int64_t data_limit = 0;
  };
  // One entry of the queue: an event, or a whole tick's "session:tick"
  // events (ticks non-empty). The capacity counts entries, so the queue
  // absorbs a slow listener without capping the number of sessions.
  struct SessionEvent {
    std::string event;
    nlohmann::json data;
    std::vector<TickItem> ticks;
  };

  // Names ending in Locked need mu_ held for writing.
  void EmitLocked(std::string event, nlohmann::json data);
  // kShuttingDown once PersistSessions has begun, else success: the first
  // step of every session change, under the write lock.
  Status RefuseWhenClosingLocked() const;
  // Ends mac's session: its row ended and the client's totals in one
  // transaction; a failed write is logged and the entry goes anyway, its
  // row's end kept in unstored_ends_ for StoreEndsLocked.
  std::optional<ExpiredInfo> RemoveSessionLocked(const std::string& mac, const std::string& reason);
  // Writes the ends RemoveSessionLocked could not store, all or none (the
  // tick and Stop call it).
  void StoreEndsLocked();
  // The ends not yet stored, kept where the next start reads them before
  // the rows (session_persistence.cpp): a small file beside the shutdown
  // file, "unstored_ends", of two fixed slots made at the start, written in
  // turn in place. Its blocks exist before the disk fills, so the write
  // needs no new ones: it holds on a full data folder, where the rows and
  // the shutdown file (a new temporary file) cannot be written. Each slot
  // carries a sequence number and a checksum; a cut in the middle of a
  // write leaves the other slot whole.
  void RecordUnstoredEndsLocked();
  // At the start, before the rows load: opens (and makes) the record and
  // stores the ends it holds for rows still active. Those that cannot be
  // stored yet go back to unstored_ends_; their ids are returned, so the
  // reload leaves their rows out.
  std::set<uint64_t> ApplyRecordedEnds();
  // The same with what with_row stores in that transaction too, for the
  // operations whose other half must not outlive the session (a voucher
  // made from it, the time a merge gave away): both are stored or neither,
  // and on a failure the entry stays and the failure is returned.
  Result<ExpiredInfo> EndTogetherLocked(Table::iterator it, const std::string& reason, const SessionRowHook& with_row);
  Status StoreEndIn(Conn& c, const std::string& mac, const ActiveSession& s);
  ExpiredInfo EraseLocked(Table::iterator it, const std::string& reason);
  // What the transfer does with the session it ended, with the clients'
  // names held and no table lock: the MAC blocked (its address too unless
  // another session uses it), its shaping and data counter taken; with
  // keep_mac (the MAC's new session on another address) only the old
  // address and its counter go.
  void CutOff(const ExpiredInfo& info, bool keep_mac);
  void CleanupSessionExternal(const ExpiredInfo& info);
  // The clean-up of sessions that ended together: every MAC and address cut
  // in one firewall batch and their connections flushed in one pass before
  // any shaping or counter is removed, so the last session of a long batch
  // loses its access as soon as the first.
  void CleanupSessionsExternal(const std::vector<ExpiredInfo>& infos);
  // Its two halves. The cut (firewall entries and tracked connections)
  // answers the sessions it cut off; the tear-down takes their shaping and
  // data counters. The tick's clean-ups run the cut on the clean-up worker
  // and the tear-down on a worker of its own, so sessions ending during a
  // long tear-down are cut at once rather than after it.
  // With `wait` each waits for the clients' names; without (the tick's
  // workers), a client whose names are busy goes to the straggler worker.
  std::vector<ExpiredInfo> CutEnded(const std::vector<ExpiredInfo>& infos, bool wait);
  void TearDownEnded(const std::vector<ExpiredInfo>& blocked, bool wait);
  // Hands busy clients' clean-up (cut: the whole of it; else the tear-down)
  // to the straggler worker, which waits for their names.
  void Straggle(std::vector<ExpiredInfo> busy, bool cut);
  // Blocks an ended session's MAC (and its address unless a live session
  // uses it), attempts first..3 with the retry wait between; false when the
  // MAC has a newer session (its old address was released instead). Takes
  // the client's names itself.
  bool BlockEnded(const ExpiredInfo& info, int first_attempt);
  void NoteBlockFailure(const ExpiredInfo& info, int attempt, const Status& st);
  // For an ended session whose MAC has a newer session: takes the old
  // address out of the allowed set (with its connections and its data
  // counter) unless a live session uses it. The caller holds the client's
  // names and no table lock.
  void ReleaseAddress(const ExpiredInfo& info);
  // The shaping and the data counter of a new session, run after the write
  // lock is let go and without the read lock (their tc and nft commands
  // would hold up the tick and the clean-ups of ended sessions meanwhile).
  struct StartWork {
    std::string mac, ip;
    int32_t up_kbps = 0, down_kbps = 0;
    int64_t data_limit = 0;
    uint64_t generation = 0;
  };
  // With `later`, a new session's shaping and data counter are left in it
  // for FinishStart; without, they run here. A new session is allowed in
  // the firewall before its row is stored, with or without with_row, and
  // blocked again when the row cannot be stored. allowed_client_id not 0:
  // the caller made that client row and allowed the client in the firewall,
  // so no firewall command runs here and a failed start leaves the allow to
  // the caller.
  Status StartLocked(const std::string& mac, const std::string& ip, int32_t secs, const std::string& session_type,
                     int32_t up_kbps, int32_t down_kbps, int64_t data_limit_bytes, const SessionRowHook& with_row = {},
                     std::optional<StartWork>* later = nullptr, uint64_t allowed_client_id = 0);
  // The `clients` row of mac, made when missing, its address set to ip.
  Result<uint64_t> ClientRowLocked(const std::string& mac, const std::string& ip);
  Status ExtendLocked(Entry& e, int32_t secs, int64_t data_limit_bytes, const SessionRowHook& with_row);
  // The table's entry for an active row (a running one ends RemainingSecs
  // from now), with the next generation (write lock held).
  Entry EntryFromRowLocked(const Session& r, SysTime now);
  // Runs w while that very session is still live, and takes it back when
  // the session ended while it ran. The caller holds the client's names.
  void FinishStart(const StartWork& w);
  // Blocks a client whose start failed after its allow may have taken
  // effect, leaving an address a running session of another MAC uses (the
  // client's names are held by the caller).
  void TakeBackAllow(const std::string& mac, const std::string& ip);
  void ShapeAndCount(const StartWork& w);
  // A session whose MAC's current DHCP lease (options_.lease_files) now
  // names another address moves there once its own address is gone (no
  // longer answers with the MAC, link_probe): a running one through the
  // transfer to its own MAC (firewall pair and shaping both), a paused one
  // by its address alone (its row, client row and data counter), still
  // paused. A renewal that changed the address keeps the paying client's
  // access; a lease taken in a payer's name while the payer still talks
  // from its address moves nothing. Nothing moves when the lease file is
  // missing, when the MAC's current leases name several addresses none of
  // them the session's, or when the new address is another live session's.
  // The tick runs it on the reconciliation worker as soon as the lease
  // file changes (LeaseFileChanged), and every reconciliation pass first.
  void FollowDhcpLeases();
  struct LeaseMove {
    std::string mac, from, to;
    uint64_t generation = 0;  // of the session the move was decided for
  };
  // The moves the leases ask for (shared or write lock held).
  std::vector<LeaseMove> LeaseMovesLocked(const std::map<std::string, std::set<std::string>>& leased,
                                          const std::string& only_mac) const;
  // The MAC's leased addresses now (lower-case MAC -> addresses of its
  // unexpired leases); nullopt without a readable lease file.
  std::optional<std::map<std::string, std::set<std::string>>> CurrentLeases() const;
  // Probes m.from and carries the move out when it is gone; true when the
  // session is on m.to afterwards.
  bool MoveIfGone(const LeaseMove& m);
  // The paused session's address from `from` to `to` (client names held).
  Status MovePausedAddress(const std::string& mac, const std::string& from, const std::string& to, uint64_t generation);
  // AutoTransferSession, of that generation of old_mac's session only
  // (0: whichever is live).
  Status TransferOf(const std::string& old_mac, const std::string& new_mac, const std::string& new_ip,
                    uint64_t generation);
  // True when the lease file's identity (which file, inode, size, change
  // time) differs from the last call's. Called by the tick alone.
  bool LeaseFileChanged();
  // Whether a row of mac ended after the shutdown file's time (the restore
  // leaves such an entry out).
  bool EndedAfter(const std::string& mac, std::optional<SysTime> saved);
  // True when an IP is used by a live session other than `except_mac`'s
  // (read or write lock held).
  bool IPInUseLocked(const std::string& ip, const std::string& except_mac, bool running_only) const;
  // True when mac has no live session (a newer session would own it).
  bool MACFreeLocked(const std::string& mac) const;

  // ReconcileFirewall's phases, in the order it runs them
  // (session_reconcile.cpp): what the firewall and the table hold, the last
  // address of each MAC allowed without a session, the pairs to take out
  // and to put back; then, with the clients' names held, the table as it
  // is now, the re-allows, the blocks and the stray pairs' removal.
  struct ReconcileSnapshot;
  struct PairRepairs;
  struct LiveSessions;
  struct ReconcileBlocks;
  std::optional<ReconcileSnapshot> ReconcileSnapshotNow();
  std::map<std::string, std::string> LastIPsOfStrays(const ReconcileSnapshot& snap);
  PairRepairs ComparePairs(const ReconcileSnapshot& snap);
  LiveSessions LiveSessionsNow() const;
  void ReallowMissing(const std::vector<ClientAddr>& macs, const std::vector<ClientAddr>& pairs,
                      const LiveSessions& live);
  ReconcileBlocks BlockWithoutSession(const std::vector<ClientAddr>& blocks, const LiveSessions& live);
  void RemoveStrayPairs(const std::vector<ClientAddr>& stray, const LiveSessions& live, const ReconcileBlocks& blocked);

  // Counts n dropped events of `event`; warns at most once a minute, with
  // the number dropped since the last warning.
  void NoteDropped(const std::string& event, uint64_t n);
  void DrainEvents();
  // Runs the clean-up of the sessions a tick ended on the clean-up worker
  // (on the caller's thread once the workers are stopped), together with
  // any that still wait there.
  void CleanupLater(std::vector<ExpiredInfo> infos);
  void Sleep(std::chrono::milliseconds d) const;
  Result<std::string> DrawVoucherCode() const;

  Database& db_;
  ClientFirewall& firewall_;
  ClientShaper& bandwidth_;
  Clock& clock_;
  SessionManagerOptions options_;

  mutable std::shared_mutex mu_;
  // The names of the clients whose commands are running (client_locks.hpp):
  // taken before mu_, never while holding it.
  ClientLocks client_locks_;
  Table sessions_;                   // guarded by mu_
  SessionEventFn on_session_event_;  // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
  bool closing_ = false;             // guarded by mu_: the shutdown file is being written
  uint64_t next_generation_ = 1;     // guarded by mu_
  // Sessions ended whose rows still say active; guarded by mu_.
  std::vector<std::pair<std::string, ActiveSession>> unstored_ends_;
  struct EndsRecord {
    int fd = -1;
    uint64_t seq = 0;  // of the slot written last
    EndsRecord() = default;
    EndsRecord(const EndsRecord&) = delete;
    EndsRecord& operator=(const EndsRecord&) = delete;
    ~EndsRecord();
  };
  EndsRecord ends_record_;           // guarded by mu_
  std::atomic<bool> loaded_{false};  // Start() has loaded the rows

  // The event queue (its own small lock; never waits for space).
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<SessionEvent> queue_;
  bool closed_ = false;
  uint64_t queued_total_ = 0;     // events ever queued
  uint64_t delivered_total_ = 0;  // events handed over (or discarded)
  std::atomic<uint64_t> dropped_{0};
  std::mutex drop_mu_;  // the drop warning's pace
  std::optional<Steady> drop_warned_at_;
  uint64_t drops_unreported_ = 0;

  // The seconds this tick charges (1, or the seconds passed since the time
  // charged so far when ticks were skipped); moves counted_to_. tick_mu_.
  int32_t SecondsToCharge();

  std::mutex tick_mu_;  // one Tick at a time
  std::atomic<int32_t> tick_count_{0};
  std::optional<Steady> counted_to_;  // steady time charged so far; tick_mu_

  SessionWorker poll_worker_;
  SessionWorker cleanup_worker_;
  SessionWorker teardown_worker_;
  std::mutex pending_mu_;                       // over pending_cleanups_, pending_teardowns_
  std::vector<ExpiredInfo> pending_cleanups_;   // ended, waiting for the clean-up worker
  std::vector<ExpiredInfo> pending_teardowns_;  // cut, waiting for the tear-down worker
  SessionWorker reconcile_worker_;
  // The boot reload's clients whose batch failed, one by one.
  SessionWorker boot_worker_;
  // The clean-ups of ended sessions whose clients were busy when the tick's
  // workers came to them.
  SessionWorker straggler_worker_;
  void ReloadOneByOne(const std::vector<ClientAddr>& allows,
                      const std::vector<std::pair<std::string, std::string>>& counters,
                      const std::vector<ShapedClient>& shapings);

  // Lease moves are carried out one at a time (after the probe, the
  // session's address is checked again under it).
  std::mutex lease_move_mu_;
  // Moves refused because the old address still answered: mac -> (from,
  // to, until when the refusal stands), so repeated requests cost one probe.
  struct Refusal {
    std::string from, to;
    Steady until{};
  };
  std::mutex refusals_mu_;
  std::unordered_map<std::string, Refusal> refusals_;
  // The lease file as the tick saw it last (tick_mu_).
  std::string lease_stamp_;
  std::atomic<bool> lease_follow_queued_{false};

  std::once_flag stop_once_;
  std::mutex stop_mu_;
  std::thread pump_;
};

// main's relay: every event to the admin feed, and to the portal sockets of
// the pair data "mac" and "ip" name (every event about one session names
// both; one without an address reaches no portal socket).
class Broadcaster;
SessionEventFn SessionEventRelay(Broadcaster& hub);

}  // namespace qv
