// The captive portal's front: the landing and status pages, the operating
// systems' connectivity probes and the customer's own JSON actions under
// "/api/portal" (session, rates, voucher, pause, resume, coin slot, free time).
//
// Every route sits behind client identification, so the client's MAC and IP
// come from the request (never from its body); the MAC is normalised again
// here before anything is looked up with it. The handler owns no state but
// its parsed page templates, the kept page data (below) and one lock that
// makes a free-time claim's "once a day" checks and its session start one
// step. The work itself is
// done by the session manager, the billing engine and the voucher service.
//
// Pages: "landing.html" or "status.html" (when the MAC has an active session
// row) rendered inside "base.html" into a buffer; nothing is sent unless the
// whole page rendered (a failure answers the plain 500 "Internal server
// error"). The pages get exactly the 18 keys built by PageData.
//
// Page data: what every client's page shares (the portal settings, the
// active rates and today's promotions) is kept in memory, read when the
// handler is built and again when one of its tables (settings, timer_rates,
// promo_rates) was written through the database handle (Database::Watch),
// when PortalDataVersion (core/portal_data_version.hpp) moved or when the
// copy is older than kMaxDataAge; so is the configuration's portal section
// (theme, texts), whose changes move PortalDataVersion. What belongs to the
// client comes from memory too: its session from the session manager's
// table (once that holds every active row: SessionManager::Loaded; before,
// from the sessions rows), its clients row
// from a ClientCache, its free-time answer from a per-MAC copy kept until a
// sessions row is written; the session answer's row from a RowCache by the
// live session's id. A landing page (the client has no session) is
// rendered once per MAC, slot and free-time answer and kept with the shared
// data it came from (at most kRenderedPages of them); the status page is
// rendered every time (its clock moves). The probes answer from the session
// table in the same way.
//
// LandingFromMemory is the landing route's path that never blocks: it
// answers from what is in memory and gives up (nullopt) where the page needs
// the database (shared data to reload, a client or free-time answer not
// held, a fingerprint write due), the session table is being changed at
// that moment, or the client claimed the coin slot with a plain form (no
// script): while it holds a slot, "/" is the held coin page with the pesos
// inserted so far and an "Update the total" link to "/" again, since such
// a browser hears no "coin:inserted" (a timed reload would take the page
// from under a screen reader). LandingPage runs it first and otherwise does
// that work.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/attempt_limiter.hpp"
#include "core/clock.hpp"
#include "http/http.hpp"
#include "http/template_set.hpp"
#include "store/client_cache.hpp"

namespace qv {

class Database;
class Config;
class Router;
class SessionManager;
struct ActiveSession;
class BillingEngine;
class VoucherService;

// Seconds left as a customer reads them: "1 h 27 min", "12 min", "45 s".
std::string FormatRemaining(int64_t secs);
// A rate's minutes as a customer reads them, the same on every page with or
// without scripts: "45 min", "3 h 20 min", "2 h", "1 day", "3 days" (whole
// days only), "0 min" for none.
std::string MinutesText(int64_t mins);
// A data allowance: "500 MB", "2 GB" for whole multiples of 1024 MB.
std::string MegabytesText(int64_t mb);
// A wait as a customer reads it: "45 s" under a minute, else whole minutes
// rounded up ("2 min" for 61 s), so the time said is never too short.
std::string WaitText(int64_t secs);
// A portal route's answer text in the words of a customer ("voucher not
// found" -> "That voucher code was not found. ..."); a text it does not know
// gives a general sentence, never the text itself. A sentence that says how
// long to wait takes it from the answer's "retryAfterSecs" (retry_secs).
std::string CustomerText(std::string_view raw, int64_t retry_secs = 0);
// The answer's first words when too many wrong voucher codes came: 429 with
// ", please try again in <WaitText>" behind them, "retryAfterSecs" and
// Retry-After.
inline constexpr std::string_view kTooManyVoucherCodes = "too many wrong voucher codes";
// The 409 answer's first words to a purchase (a voucher, free time, a coin
// slot claim) from a client whose MAC has a live session on another address
// that no lease moves here (a copied MAC): the purchase would go to that
// session, so nothing is done (the voucher is not spent, no free time is
// given, the slot is not reserved).
inline constexpr std::string_view kSessionOnAnotherDevice = "this MAC has a session on another device";

// The user agent as stored with a client: at most max_bytes, cut back to the
// last whole UTF-8 character so the stored text never ends inside one.
std::string CutUserAgent(const std::string& ua, size_t max_bytes = 512);

class PortalHandler {
 public:
  // Parses the portal templates under base_dir/web/templates/portal; a page
  // that fails to parse is logged and answers 500 until the next start.
  // `clock` gives "now" and "today" (local day) to the free-time and
  // session-state answers.
  PortalHandler(Database& db, SessionManager& sessions, BillingEngine& billing, VoucherService& vouchers,
                Config& config, const std::filesystem::path& base_dir, const Clock& clock = RealClock());
  ~PortalHandler();
  PortalHandler(const PortalHandler&) = delete;
  PortalHandler& operator=(const PortalHandler&) = delete;

  // The eight connectivity-probe paths (GET), then "/" and the portal
  // actions, on the client-identified group. None of them overlaps the
  // "/portal" redirect of that group, which may sit anywhere around them.
  // The owner keeps the handler alive as long as the router.
  void RegisterPortalRoutes(Router& client);
  // The paths of the actions the pages also post as plain forms.
  static std::set<std::string, std::less<>> FormPaths();

  // Any other request that reached the program: one captured from an
  // unpaid client (its Host is not the gateway's address or name) is sent
  // to the portal like the probes; one addressed to the gateway answers 404.
  // It answers what no route of the root router takes (RegisterCapturedRoutes);
  // a path a route knows with another method keeps its 405. Inline-safe:
  // reads only the configuration.
  void RegisterCapturedRoutes(Router& root);
  Response CapturedRequest(Request& req);
  // True when host (a Host header, port allowed) names this gateway.
  bool AddressedToGateway(std::string_view host);

  // The build stamp the pages put on the static files' URLs comes from the
  // files in `dir` (by default base_dir/web/static). Call before serving.
  void StampStaticFiles(const std::filesystem::path& dir);

  Response LandingPage(Request& req);
  // The landing or status page without any blocking work, or nullopt (see
  // above). Safe on the server's I/O thread.
  std::optional<Response> LandingFromMemory(Request& req);
  Response CaptivePortalDetect(Request& req);
  // The probe's answer from the session table, or nullopt when the table is
  // not loaded yet, is being changed or the shared data must be read again.
  // Safe on the server's I/O thread.
  std::optional<Response> ProbeFromMemory(Request& req);

  Response GetSession(Request& req);
  std::optional<Session> SessionRowOf(const Request& req, const std::string& mac, std::optional<ActiveSession>* live);
  // The MAC's live session when it is this client's own: its address is the
  // request's. A session on another address is first followed to the
  // request's address when the MAC's lease names it and the old address is
  // gone (SessionManager::FollowClient); otherwise the client is answered
  // as a device without a session (a copied MAC sees, pauses and resumes
  // nothing).
  std::optional<ActiveSession> OwnSession(const Request& req, const std::string& mac);
  // True when mac's live session is on another address and stays there
  // (OwnSession finds none for this client): a purchase from here is
  // refused with kSessionOnAnotherDevice.
  bool SessionElsewhere(const Request& req, const std::string& mac);
  Response GetRates(Request& req);
  Response RedeemVoucher(Request& req);
  Response PauseSession(Request& req);
  Response ResumeSession(Request& req);
  Response InsertMoney(Request& req);
  Response ClaimCoinslot(Request& req);
  Response ReleaseCoinslot(Request& req);
  Response ClaimFreeTime(Request& req);

  // Records the device fingerprint (and user agent) on the MAC's clients
  // row; nothing when the MAC is "" or has no row. When both are unchanged
  // the row is written only if its last_seen is a minute old or more.
  // Errors are ignored.
  void UpdateClientFingerprint(const Request& req, const std::string& mac);
  // Flags the MAC's client as spoofed when another MAC with the same
  // fingerprint has an active session; true when it flagged.
  bool CheckPaidSessionSpoofing(const std::string& mac);

  // The 18 template keys for this request's client (exposed for tests).
  nlohmann::json PageData(const Request& req, const std::string& mac, bool* has_session);

  static constexpr std::chrono::seconds kMaxDataAge{1};
  // Wrong voucher codes a MAC, or a client address, may try at once; past
  // them one more each kVoucherWindow / kVoucherFailures (a minute), so the
  // long-run bound stays 10 in 10 min while a phone that mistyped waits a
  // minute, not ten. And the pace of the log line that counts the refused
  // codes.
  static constexpr size_t kVoucherFailures = 10;
  static constexpr std::chrono::seconds kVoucherWindow{600};
  // Codes of held clients still judged in kVoucherWindow, for all clients
  // together, one per client: a right code after typing errors is redeemed
  // at once, and guessing past the limit stays bounded.
  static constexpr size_t kVoucherGrace = 10;
  static constexpr std::chrono::seconds kRefusalLogInterval{60};
  static constexpr size_t kRenderedPages = 256;  // kept landing pages; a full set is emptied

 private:
  struct SharedData;  // the page data every client shares
  struct ClientView;  // what the client's own rows add
  std::shared_ptr<const SharedData> Shared();
  std::shared_ptr<const SharedData> KeptShared();  // nullptr when it must be read again
  std::shared_ptr<const SharedData> LoadShared(uint64_t version);
  // The version of the page data: the configuration's (PortalDataVersion)
  // plus the writes seen to the tables the page data comes from.
  uint64_t DataVersion() const;
  ClientView ViewOf(const Request& req, const std::string& mac, const SharedData& shared);
  nlohmann::json PageData(const std::string& mac, const SharedData& shared, const ClientView& view);
  Response Page(const std::string& mac, const SharedData& shared, const ClientView& view);
  bool FreeTimeClaimedToday(const std::string& mac, const std::string& today, bool* ok = nullptr);
  bool FreeTimeClaimedForPage(const std::string& mac, const std::string& today);
  bool KeptFreeAnswer(const std::string& mac, const std::string& today, bool* claimed);
  // An active session (running or paused) of this very client (OwnSession).
  bool Online(const Request& req, const std::string& mac);
  Response ClaimAnswer(Request& req, const std::string& mac, const char* info);
  // A plain form post (no script) gets a page instead of JSON: success goes
  // back to "/" (a claim shows the "drop your coins" page), a refusal shows
  // CustomerText of the answer with the answer's status.
  Response FormAnswer(Request& req, Response json_answer);
  Response MessagePage(int status, const std::string& message, bool held, int slot, double inserted = 0);
  // A client that claimed a slot with a plain form keeps getting the held
  // page from "/" (its link asks again) while the billing engine says it
  // holds a slot, with the pesos inserted so far; nullopt once it holds
  // none. Reads the engine under its lock: never on the I/O thread.
  std::optional<Response> HeldPage(const std::string& mac, int slot);
  bool FormHolder(const std::string& mac);

  // Counts a refused voucher code; one WARN line per kRefusalLogInterval
  // gives the count since the last one (the first refusal logs at once).
  void NoteVoucherRefused(bool limited);

  Database& db_;
  SessionManager& sessions_;
  BillingEngine& billing_;
  VoucherService& vouchers_;
  AttemptLimiter voucher_guesses_;
  std::mutex refusals_mu_;
  std::optional<Steady> refusals_logged_at_;          // refusals_mu_
  uint64_t refused_codes_ = 0, refused_limited_ = 0;  // since the last line; refusals_mu_
  Config& config_;
  const Clock& clock_;
  TemplateSet pages_;
  std::string build_;                 // names the static files in the pages
  const std::string customer_texts_;  // CustomerText's table as JSON, for the script
  std::mutex free_time_mu_;           // one free-time claim at a time: checks + start
  std::mutex shared_mu_;              // guards shared_ (the swap only, never a read of the database)
  std::shared_ptr<const SharedData> shared_;
  ClientCache clients_;
  RowCache<Session, int64_t> session_rows_;  // the live sessions' rows, by id (GetSession)
  std::mutex free_mu_;                       // over the two below
  std::unordered_map<std::string, std::pair<std::string, bool>> free_answers_;  // MAC -> day, claimed
  uint64_t free_generation_ = 0;                                                // sessions writes seen
  uint64_t free_watch_ = 0;
  std::mutex form_holds_mu_;                       // over form_holds_
  std::set<std::string, std::less<>> form_holds_;  // MACs whose last claim was a plain form
  std::atomic<uint64_t> tables_version_{0};        // writes seen to the page data's tables
  std::vector<uint64_t> table_watches_;
};

}  // namespace qv
