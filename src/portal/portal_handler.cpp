// PortalHandler: pages, probes, fingerprint and spoof checks, and the
// customer's actions. See portal_handler.hpp for the contract.
#include "portal/portal_handler.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cut_point.hpp"
#include "core/log.hpp"
#include "core/portal_data_version.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/units.hpp"
#include "core/version.hpp"
#include "http/forms.hpp"
#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "portal/promotion_handler.hpp"
#include "portal/theme_colors.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "store/settings.hpp"
#include "vending/billing_engine.hpp"
#include "vending/session/session_manager.hpp"
#include "vending/voucher_service.hpp"

namespace qv {

namespace {

constexpr const char* kPages[] = {"landing.html", "status.html", "error.html"};
constexpr std::chrono::seconds kLastSeenEvery{60};

// The "slot" query parameter: missing, not a number or negative gives 0.
int SlotOf(const Request& req) {
  auto v = ParseInt64(req.Query("slot"));
  if (!v || *v < 0 || *v > INT32_MAX) return 0;
  return static_cast<int>(*v);
}

}  // namespace

namespace {

int64_t CountRows(Database& db, std::string_view sql, const SqlParams& params, bool* ok = nullptr) {
  int64_t n = 0;
  Status s = db.Query(sql, params, [&](const Row& r) { n = r.Int(0); });
  if (ok) *ok = s.ok();
  return s.ok() ? n : 0;
}

// Look-ups that often find nothing (an unpaid or new device) go through Find
// with LIMIT 1: a miss is an ordinary answer here, not a failed statement.
std::optional<Session> ActiveRow(Database& db, const std::string& mac) {
  auto rows = Find<Session>(db, "mac = ? AND is_active = ? ORDER BY id ASC LIMIT 1", {mac, int64_t{1}});
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// The active row of the pair (mac, ip): the MAC's active row when it names
// that address.
std::optional<Session> ActivePairRow(Database& db, const std::string& mac, const std::string& ip) {
  auto row = ActiveRow(db, mac);
  if (!row || row->IPAddress != ip) return std::nullopt;
  return row;
}

// A live session as the pages show it: the table holds its clock, data use
// and limit, speeds and pause (the columns the pages read); what only the
// row holds (type, start, client) stays empty.
Session SessionOf(const ActiveSession& a) {
  Session s;
  s.ID = a.SessionID;
  s.MAC = a.MAC;
  s.IPAddress = a.IP;
  s.ExpiresAt = Time::Local(a.ExpiresAt);
  if (a.PausedAt) s.PausedAt = Time::Local(*a.PausedAt);
  s.RemainingSecs = a.RemainingSecs;
  s.DataUsedBytes = a.DataUsed;
  s.DataLimitBytes = a.DataLimit;
  s.SpeedUpKbps = a.SpeedUp;
  s.SpeedDownKbps = a.SpeedDown;
  s.IsActive = true;
  s.IsPaused = a.PausedAt.has_value();
  return s;
}

// ---- records as the templates see them (field names, not JSON keys) ----

std::string TimeText(const Time& t) { return t.IsZero() ? "" : t.StoredText(); }

nlohmann::json OptInt(const std::optional<int32_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

nlohmann::json ThemeData(const ThemeConfig& t) {
  return {{"Template", t.templateName},
          {"Accent", t.accent},
          {"AccentHover", t.accentHover},
          {"Background", t.background},
          {"BackgroundCard", t.backgroundCard},
          {"Text", t.text},
          {"TextMuted", t.textMuted},
          {"TextHeading", t.textHeading},
          {"Border", t.border},
          {"CoinScreenTitle", t.coinScreenTitle},
          {"CoinScreenSub", t.coinScreenSubtitle},
          {"BackgroundImage", t.backgroundImage},
          {"HoldMusic", t.holdMusic}};
}

nlohmann::json PortalConfigData(const PortalConfig& p) {
  return {{"Title", p.title},
          {"Background", p.background},
          {"Logo", p.logo},
          {"ShowRates", p.showRates},
          {"ShowVoucher", p.showVoucher},
          {"ShowDataRates", p.showDataRates},
          {"BillingMode", p.billingMode},
          {"Announcement", p.announcement},
          {"RedirectURL", p.redirectUrl},
          {"Theme", ThemeData(p.theme)}};
}

nlohmann::json SessionData(const Session& s) {
  return {{"ID", s.ID},
          {"ClientID", s.ClientID},
          {"MAC", s.MAC},
          {"IPAddress", s.IPAddress},
          {"Type", s.Type},
          {"StartedAt", TimeText(s.StartedAt)},
          {"ExpiresAt", TimeText(s.ExpiresAt)},
          {"PausedAt", s.PausedAt ? nlohmann::json(TimeText(*s.PausedAt)) : nlohmann::json()},
          {"RemainingSecs", s.RemainingSecs},
          {"DataUsedBytes", s.DataUsedBytes},
          {"DataLimitBytes", s.DataLimitBytes},
          {"SpeedUpKbps", s.SpeedUpKbps},
          {"SpeedDownKbps", s.SpeedDownKbps},
          {"IsActive", s.IsActive},
          {"IsPaused", s.IsPaused},
          {"SourceVendo", s.SourceVendo},
          {"CreatedAt", TimeText(s.CreatedAt)},
          {"UpdatedAt", TimeText(s.UpdatedAt)}};
}

nlohmann::json RateData(const TimerRate& r) {
  return {{"ID", r.ID},
          {"AmountPesos", r.AmountPesos},
          {"DurationMins", r.DurationMins},
          {"DurationText", MinutesText(r.DurationMins)},
          {"DataLimitMB", OptInt(r.DataLimitMB)},
          {"DataLimitText", r.DataLimitMB ? nlohmann::json(MegabytesText(*r.DataLimitMB)) : nlohmann::json()},
          {"SpeedLimitKbps", OptInt(r.SpeedLimitKbps)},
          {"RateType", r.RateType},
          {"IsPromo", r.IsPromo},
          {"PromoLabel", r.PromoLabel},
          {"SortOrder", r.SortOrder},
          {"IsActive", r.IsActive},
          {"CreatedAt", TimeText(r.CreatedAt)},
          {"UpdatedAt", TimeText(r.UpdatedAt)}};
}

Response InternalError() { return Response::Text(500, "Internal server error"); }

nlohmann::json ColorsData(const ThemeConfig& theme) {
  const PortalColors c = ResolvePortalColors(theme);
  std::string image;
  // Only a plain file name goes into the page's style attribute.
  const std::string& name = theme.backgroundImage;
  const bool plain = !name.empty() &&
                     name.find_first_not_of(
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                         "0123456789._-") == std::string::npos &&
                     name.front() != '.';
  if (plain) image = "/theme/" + name;
  return {{"Accent", c.accent},
          {"AccentHover", c.accent_hover},
          {"OnAccent", c.on_accent},
          {"Background", c.background},
          {"Card", c.card},
          {"Text", c.text},
          {"Muted", c.muted},
          {"Heading", c.heading},
          {"Border", c.border},
          {"ControlBorder", c.control_border},
          {"BackgroundImage", image.empty() ? nlohmann::json() : nlohmann::json(image)}};
}

nlohmann::json PromotionData(const PromoRate& p) {
  return {{"ID", p.ID},
          {"Name", p.Name},
          {"Pesos", p.Pesos},
          {"Minutes", p.Minutes},
          {"MinutesText", MinutesText(p.Minutes)},
          {"DataMB", p.DataMB},
          {"DataText", MegabytesText(p.DataMB)},
          {"HasData", p.DataMB > 0},
          {"Description", p.Description.empty() ? nlohmann::json() : nlohmann::json(p.Description)}};
}

// FNV-1a of the portal's scripts and styles, so a page names the files it
// was shipped with and a phone never keeps last version's script.
std::string BuildStamp(const std::filesystem::path& static_dir) {
  uint64_t h = 1469598103934665603ull;
  bool any = false;
  for (const char* f : {"portal.js", "portal.css", "wheel.js", "chat.js"}) {
    std::ifstream in(static_dir / f, std::ios::binary);
    if (!in) continue;
    any = true;
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
      h ^= static_cast<unsigned char>(*it);
      h *= 1099511628211ull;
    }
  }
  std::string stamp = kVersion;
  if (any) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    stamp += "-" + std::string(buf, 10);
  }
  return stamp;
}

bool FormPost(const Request& req) {
  return req.Header("Content-Type").starts_with("application/x-www-form-urlencoded");
}

}  // namespace

std::string MinutesText(int64_t m) {
  if (m < 0) m = 0;
  if (m < 60) return std::to_string(m) + " min";
  const int64_t h = m / 60, r = m % 60, days = h / 24;
  if (days > 0 && h % 24 == 0 && r == 0) return std::to_string(days) + (days == 1 ? " day" : " days");
  return std::to_string(h) + " h" + (r ? " " + std::to_string(r) + " min" : "");
}

std::string MegabytesText(int64_t mb) {
  if (mb >= 1024 && mb % 1024 == 0) return std::to_string(mb / 1024) + " GB";
  return std::to_string(mb) + " MB";
}

std::string FormatRemaining(int64_t secs) {
  if (secs < 0) secs = 0;
  const int64_t h = secs / 3600, m = secs % 3600 / 60;
  if (h > 0) return std::to_string(h) + " h " + std::to_string(m) + " min";
  if (m > 0) return std::to_string(m) + " min";
  return std::to_string(secs) + " s";
}

// Known answers of the portal routes, in the words a customer reads. The
// first entry whose text begins the answer wins.
static const std::pair<std::string_view, std::string_view> kCustomerTexts[] = {
    {"voucher not found", "That voucher code was not found. Check the code and try again."},
    {"voucher already used", "That voucher has already been used."},
    {"voucher has expired", "That voucher has expired."},
    {"voucher code is required", "Enter your voucher code."},
    {kTooManyVoucherCodes, "Too many wrong voucher codes. Please try again in {wait}."},
    {"failed to start session \u2014 your voucher",
     "We could not start your time. Your voucher was not used; please try again."},
    {"unable to identify client", "We could not identify your device. Reconnect to the Wi-Fi and reload this page."},
    {"too many coin slot claims without a coin",
     "You reserved the coin slot several times without inserting a coin. Please wait a minute, then try again."},
    {"Coinslot in use", "Someone else is using the coin slot. Please try again in a minute."},
    {"coinslot not held by you", "The coin slot is no longer reserved for you. Tap \"Insert coin\" to start again."},
    {"invalid coinslot", "That coin slot does not exist. Go back to the start page."},
    {"no active session", "You have no time running. Insert coins or use a voucher first."},
    {"free time is not enabled", "Free time is not offered right now."},
    {"free time already claimed", "You have already used today's free time. Come back tomorrow."},
    {"you already have an active session", "You already have time running."},
    {kSessionOnAnotherDevice,
     "Another device is using this device's network address and has time running, so nothing can be bought from "
     "here. Nothing was charged and your voucher was not used."},
    {"failed to start session",
     "We could not connect you just now. Please try again; if it keeps failing, ask the attendant."},
    {"invalid form data", "Something went wrong. Please try again."},
    {kShuttingDown.message, "The machine is restarting. Please try again in a minute."},
    {"invalid request body", "Something went wrong. Please try again."},
};

std::string WaitText(int64_t secs) {
  if (secs < 1) secs = 1;
  if (secs < 60) return std::to_string(secs) + " s";
  return std::to_string((secs + 59) / 60) + " min";
}

std::string CustomerText(std::string_view raw, int64_t retry_secs) {
  for (const auto& [prefix, text] : kCustomerTexts) {
    if (!raw.starts_with(prefix)) continue;
    std::string sentence(text);
    if (size_t at = sentence.find("{wait}"); at != std::string::npos)
      sentence.replace(at, 6, retry_secs > 0 ? WaitText(retry_secs) : "a few minutes");
    return sentence;
  }
  return "Something went wrong. Please try again, or ask the attendant.";
}

static nlohmann::json CustomerTextsJSON() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [prefix, text] : kCustomerTexts) list.push_back({prefix, text});
  return list;
}

struct PortalHandler::SharedData {
  uint64_t version = 0;
  Steady loaded;
  PortalSettings settings;
  PortalConfig portal;      // the configuration's portal section
  std::string lan_ip;       // where the probes send a client without a session
  std::string gateway_url;  // "http://" + lan_ip + "/": where a customer comes back
  bool wheel_on = false;    // spinWheel.enabled: the pages offer the prize wheel
  nlohmann::json config_data, theme_data, colors_data;
  nlohmann::json promotions = nlohmann::json::array();  // today's, cheapest first
  nlohmann::json rates = nlohmann::json::array(), time_rates = nlohmann::json::array(),
                 data_rates = nlohmann::json::array();
  // The least a hold must reach to buy anything in the billing mode (0 when
  // no rate of the mode is active): the page keeps "done" disabled below it.
  double minimum_pesos = 0;
  // Landing pages rendered from this data, by MAC, slot and free-time answer.
  mutable std::mutex pages_mu;
  mutable std::unordered_map<std::string, std::shared_ptr<const std::string>> pages;
  // Under the handler's shared_mu_: this copy, grown old, is being read
  // again (Shared).
  mutable bool reloading = false;
};

// The version is read before the database: a bump that lands while the rows
// are read leaves this copy older than the version, so the next page reads
// again.
std::shared_ptr<const PortalHandler::SharedData> PortalHandler::LoadShared(uint64_t version) {
  auto d = std::make_shared<SharedData>();
  d->version = version;
  d->loaded = clock_.SteadyNow();
  d->settings = ReadPortalSettings(db_);
  {
    ConfigReadLock lock(config_);
    d->portal = config_.portal;
    d->lan_ip = config_.network.lan.ip;
    d->wheel_on = config_.spinWheel.enabled;
  }
  if (d->lan_ip.empty()) d->lan_ip = "10.0.0.1";
  d->gateway_url = "http://" + d->lan_ip + "/";
  d->config_data = PortalConfigData(d->portal);
  d->theme_data = ThemeData(d->portal.theme);
  d->colors_data = ColorsData(d->portal.theme);
  auto promos = ActivePromoRates(db_, LocalDayText(clock_.Now()));
  if (promos.ok())
    for (const auto& p : *promos) d->promotions.push_back(PromotionData(p));
  // Listed by price, cheapest first, as a customer compares them.
  auto rows = Find<TimerRate>(db_, "is_active = ? ORDER BY amount_pesos ASC, sort_order ASC, id ASC", {int64_t{1}});
  if (rows.ok()) {
    for (const auto& r : *rows) {
      nlohmann::json j = RateData(r);
      (r.RateType == "data" ? d->data_rates : d->time_rates).push_back(j);
      d->rates.push_back(std::move(j));
      // The rates the conversion uses: "time" (or no type) in time mode,
      // "data" with a data limit in data mode.
      const bool usable = d->portal.billingMode == "data"
                              ? (r.RateType == "data" && r.DataLimitMB && *r.DataLimitMB > 0)
                              : (r.RateType == "time" || r.RateType.empty());
      if (!usable || !(r.AmountPesos > 0)) continue;
      if (d->minimum_pesos == 0 || r.AmountPesos < d->minimum_pesos) d->minimum_pesos = r.AmountPesos;
    }
  }
  if (!d->settings.read_ok || !rows.ok() || !promos.ok()) d->version = 0;  // a failed read is not kept
  return d;
}

// A copy that is merely old (its version still current) is read again by
// one caller at a time; meanwhile the others keep answering from it, so the
// reload every kMaxDataAge does not send every request of that moment to
// the database at once.
uint64_t PortalHandler::DataVersion() const {
  return PortalDataVersion::Process().Current() + tables_version_.load(std::memory_order_acquire);
}

std::shared_ptr<const PortalHandler::SharedData> PortalHandler::KeptShared() {
  const uint64_t version = DataVersion();
  std::lock_guard l(shared_mu_);
  if (!shared_ || shared_->version != version) return nullptr;
  if (clock_.SteadyNow() - shared_->loaded < kMaxDataAge || shared_->reloading) return shared_;
  return nullptr;
}

std::shared_ptr<const PortalHandler::SharedData> PortalHandler::Shared() {
  const uint64_t version = DataVersion();
  std::shared_ptr<const SharedData> old;  // the copy this call reads again, if any
  {
    std::lock_guard l(shared_mu_);
    if (shared_ && shared_->version == version) {
      if (clock_.SteadyNow() - shared_->loaded < kMaxDataAge || shared_->reloading) return shared_;
      old = shared_;
      old->reloading = true;
    }
  }
  struct Done {  // however the read ends; a failed read leaves the old copy to read again
    PortalHandler* h;
    const SharedData* old;
    ~Done() {
      if (old == nullptr) return;
      std::lock_guard l(h->shared_mu_);
      old->reloading = false;
    }
  } done{this, old.get()};
  auto fresh = LoadShared(version);
  std::lock_guard l(shared_mu_);
  if (!shared_ || fresh->version >= shared_->version) shared_ = fresh;
  return fresh;
}

std::string CutUserAgent(const std::string& ua, size_t max_bytes) {
  if (ua.size() <= max_bytes) return ua;
  size_t n = max_bytes;
  // ua[n] is the first byte left out; while it continues a character, the
  // cut would split that character, so move the cut to its lead byte.
  while (n > 0 && (static_cast<unsigned char>(ua[n]) & 0xC0) == 0x80 && max_bytes - n < 3) --n;
  return ua.substr(0, n);
}

PortalHandler::PortalHandler(Database& db, SessionManager& sessions, BillingEngine& billing, VoucherService& vouchers,
                             Config& config, const std::filesystem::path& base_dir, const Clock& clock)
    : db_(db),
      sessions_(sessions),
      billing_(billing),
      vouchers_(vouchers),
      voucher_guesses_(kVoucherWindow, kVoucherFailures, clock, AttemptLimiter::Shape::kPaced,
                       AttemptLimiter::Grace{kVoucherWindow, kVoucherGrace}),
      config_(config),
      clock_(clock),
      pages_(LoadPortalTemplates(base_dir)),
      build_(BuildStamp(base_dir / "web" / "static")),
      customer_texts_(CustomerTextsJSON().dump()),
      clients_(db, clock),
      session_rows_(db, clock, "id = ?", {}, RowCacheOptions{}) {
  for (const char* page : kPages) {
    std::string err = pages_.LoadError(page);
    if (!err.empty()) log::Warn("portal: failed to load template", {{"name", page}, {"error", err}});
  }
  // Watched before the first read, so no write after it goes unseen.
  for (const char* table : {"settings", "timer_rates", "promo_rates"}) {
    table_watches_.push_back(
        db_.Watch(table, [this](const RowChange&) { tables_version_.fetch_add(1, std::memory_order_acq_rel); }));
  }
  shared_ = LoadShared(DataVersion());  // the boot fills the page data
  free_watch_ = db_.Watch("sessions", [this](const RowChange&) {
    std::lock_guard l(free_mu_);
    ++free_generation_;
    free_answers_.clear();
  });
}

PortalHandler::~PortalHandler() {
  db_.Unwatch(free_watch_);
  for (uint64_t id : table_watches_) db_.Unwatch(id);
}

void PortalHandler::StampStaticFiles(const std::filesystem::path& dir) { build_ = BuildStamp(dir); }

// ---- client checks ------------------------------------------------------

// The write a request of this client's device asks for, or nullopt.
static std::optional<Client> FingerprintWrite(const Request& req, const Client& client) {
  const std::string& ua = GetClientUserAgent(req);
  std::string fp = GenerateFingerprint(ua, GetClientAcceptLang(req), client.Hostname);
  if (fp.empty()) return std::nullopt;
  // A page the same device loads again changes nothing but its last-seen
  // time; that is written at most once a minute, so that phones reloading
  // the portal do not queue for the database's one writer. (The time is the
  // one the record layer stores, and a clock step either way counts.)
  const bool same = client.DeviceFingerprint == fp && (ua.empty() || client.UserAgent == CutUserAgent(ua));
  const auto since = Time::Now().instant - client.LastSeen.instant;
  if (same && since < kLastSeenEvery && since > -kLastSeenEvery) return std::nullopt;
  Client upd;
  upd.ID = client.ID;
  upd.DeviceFingerprint = fp;
  if (!ua.empty()) upd.UserAgent = CutUserAgent(ua);
  return upd;
}

void PortalHandler::UpdateClientFingerprint(const Request& req, const std::string& mac) {
  if (mac.empty()) return;
  auto client = clients_.Get(mac);
  if (!client) return;
  auto upd = FingerprintWrite(req, *client);
  if (!upd) return;
  // Also sets last_seen; failures change nothing for the customer. The
  // row is read back into the cache, so the device's next page needs none.
  if (Update(db_, *upd).ok()) (void)clients_.Get(mac);
}

bool PortalHandler::CheckPaidSessionSpoofing(const std::string& mac) {
  auto client = clients_.Get(mac);
  if (!client || client->DeviceFingerprint.empty()) return false;
  int64_t others = CountRows(db_,
                             "SELECT COUNT(*) FROM sessions JOIN clients ON clients.id = sessions.client_id "
                             "WHERE clients.device_fingerprint = ? AND sessions.mac != ? AND sessions.is_active = ?",
                             {client->DeviceFingerprint, mac, int64_t{1}});
  if (others == 0) return false;
  Client upd;
  upd.ID = client->ID;
  upd.IsSpoofed = true;
  (void)Update(db_, upd);
  log::Warn("portal: possible MAC spoofing on paid session — same fingerprint has active session on different MAC",
            {{"mac", mac},
             {"fingerprint", client->DeviceFingerprint},
             {"randomizedMAC", IsRandomizedMAC(mac)},
             {"otherActiveSessions", others}});
  return true;
}

// Free time counts per local day: the first ten characters of a stored time
// are its local date (core/time.hpp), unlike SQLite's DATE(), which gives the
// UTC day and would let a claim made early in the local morning count for
// the day before.
bool PortalHandler::FreeTimeClaimedToday(const std::string& mac, const std::string& today, bool* ok) {
  return CountRows(db_, "SELECT COUNT(*) FROM sessions WHERE mac = ? AND type = ? AND substr(started_at, 1, 10) = ?",
                   {mac, std::string("free"), today}, ok) > 0;
}

// The pages' answer is kept per MAC and day until a sessions row is written
// (any write: a claim, a transfer, a row removed).
bool PortalHandler::KeptFreeAnswer(const std::string& mac, const std::string& today, bool* claimed) {
  std::lock_guard l(free_mu_);
  auto it = free_answers_.find(mac);
  if (it == free_answers_.end() || it->second.first != today) return false;
  *claimed = it->second.second;
  return true;
}

bool PortalHandler::FreeTimeClaimedForPage(const std::string& mac, const std::string& today) {
  bool claimed = false;
  if (KeptFreeAnswer(mac, today, &claimed)) return claimed;
  uint64_t asked_at;
  {
    std::lock_guard l(free_mu_);
    asked_at = free_generation_;
  }
  bool ok = false;
  claimed = FreeTimeClaimedToday(mac, today, &ok);
  std::lock_guard l(free_mu_);
  if (ok && free_generation_ == asked_at) {
    if (free_answers_.size() >= kRenderedPages * 4 && !free_answers_.contains(mac)) free_answers_.clear();
    free_answers_[mac] = {today, claimed};
  }
  return claimed;
}

std::optional<ActiveSession> PortalHandler::OwnSession(const Request& req, const std::string& mac) {
  if (mac.empty()) return std::nullopt;
  auto live = sessions_.GetActiveByMAC(mac);
  if (!live) return std::nullopt;
  const std::string& ip = GetClientIP(req);
  if (live->IP == ip) return live;
  if (!sessions_.FollowClient(mac, ip)) return std::nullopt;
  live = sessions_.GetActiveByMAC(mac);
  if (live && live->IP == ip) return live;
  return std::nullopt;
}

bool PortalHandler::SessionElsewhere(const Request& req, const std::string& mac) {
  if (mac.empty() || !sessions_.GetActiveByMAC(mac)) return false;
  return !OwnSession(req, mac);
}

bool PortalHandler::Online(const Request& req, const std::string& mac) {
  if (sessions_.Loaded()) return OwnSession(req, mac).has_value();
  return CountRows(db_, "SELECT COUNT(*) FROM sessions WHERE mac = ? AND ip_address = ? AND is_active = ?",
                   {mac, GetClientIP(req), int64_t{1}}) > 0;
}

// ---- pages --------------------------------------------------------------

// What one client's page shows beyond the shared data.
struct PortalHandler::ClientView {
  std::optional<Session> session;
  bool free_available = false;
  int slot = 0;
};

PortalHandler::ClientView PortalHandler::ViewOf(const Request& req, const std::string& mac, const SharedData& shared) {
  ClientView v;
  if (!mac.empty()) {
    if (sessions_.Loaded()) {
      if (auto live = OwnSession(req, mac)) v.session = SessionOf(*live);
    } else {  // the table does not hold every row yet: the row, with the live clock
      v.session = ActivePairRow(db_, mac, GetClientIP(req));
      if (v.session) {
        if (auto live = sessions_.GetActiveByMAC(mac); live && live->IP == v.session->IPAddress) {
          v.session->RemainingSecs = live->RemainingSecs;
          v.session->DataUsedBytes = live->DataUsed;
        }
      }
    }
    if (shared.settings.FreeTimeEnabled()) v.free_available = !FreeTimeClaimedForPage(mac, LocalDayText(clock_.Now()));
  }
  v.slot = SlotOf(req);
  return v;
}

nlohmann::json PortalHandler::PageData(const Request& req, const std::string& mac, bool* has_session) {
  auto shared = Shared();
  ClientView view = ViewOf(req, mac, *shared);
  *has_session = view.session.has_value();
  return PageData(mac, *shared, view);
}

nlohmann::json PortalHandler::PageData(const std::string& mac, const SharedData& shared, const ClientView& view) {
  const PortalConfig& portal = shared.portal;
  const int free_minutes = shared.settings.FreeTimeEnabled() ? shared.settings.FreeTimeMinutes() : 0;
  Session shown;  // an empty record when there is none
  shown.IsActive = false;
  if (view.session) shown = *view.session;

  return {{"Config", shared.config_data},
          {"PortalName", portal.title},
          {"HasSession", view.session.has_value()},
          {"Session", SessionData(shown)},
          {"Rates", shared.rates},
          {"TimeRates", shared.time_rates},
          {"DataRates", shared.data_rates},
          {"BillingMode", portal.billingMode},
          {"MinimumPesos", shared.minimum_pesos},
          {"MAC", mac},
          {"MACMissing", mac.empty()},
          {"FreeTimeAvailable", view.free_available},
          {"FreeTimeMinutes", free_minutes},
          {"FreeTimeText", MinutesText(free_minutes)},
          {"Announcement", portal.announcement},
          {"RedirectURL", portal.redirectUrl},
          {"Slot", view.slot},
          {"Theme", shared.theme_data},
          {"BackgroundURL", portal.theme.backgroundImage.empty() ? "" : "/theme/" + portal.theme.backgroundImage},
          {"HoldMusicURL", portal.theme.holdMusic.empty() ? "" : "/theme/" + portal.theme.holdMusic},
          {"Colors", shared.colors_data},
          {"Promotions", shared.promotions},
          {"HasPromotions", !shared.promotions.empty()},
          {"CoinTitle",
           portal.theme.coinScreenTitle.empty() ? nlohmann::json() : nlohmann::json(portal.theme.coinScreenTitle)},
          {"HasMinimum", shared.minimum_pesos > 0},
          {"WheelOn", shared.wheel_on},
          {"RemainingText", FormatRemaining(shown.RemainingSecs)},
          {"GatewayURL", shared.gateway_url},
          {"CustomerTexts", customer_texts_},
          {"Build", build_}};
}

std::optional<Response> PortalHandler::LandingFromMemory(Request& req) {
  const std::shared_ptr<const SharedData> shared = KeptShared();
  if (!shared) return std::nullopt;
  if (shared->settings.FirstBootPending()) return Response::Redirect(302, "/setup");
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (FormHolder(mac)) return std::nullopt;  // the held page asks the billing engine
  ClientView view;
  if (!mac.empty()) {
    std::optional<Client> client;
    if (!clients_.Peek(mac, &client)) return std::nullopt;
    if (client && FingerprintWrite(req, *client)) return std::nullopt;
    std::optional<ActiveSession> live;
    if (!sessions_.TryGetActiveByMAC(mac, &live)) return std::nullopt;
    // A session on another address: the handler's thread sees whether a
    // lease moves it here (OwnSession).
    if (live && live->IP != GetClientIP(req)) return std::nullopt;
    if (live) view.session = SessionOf(*live);
    if (shared->settings.FreeTimeEnabled()) {
      bool claimed = false;
      if (!KeptFreeAnswer(mac, LocalDayText(clock_.Now()), &claimed)) return std::nullopt;
      view.free_available = !claimed;
    }
  }
  view.slot = SlotOf(req);
  return Page(mac, *shared, view);
}

Response PortalHandler::LandingPage(Request& req) {
  if (auto answer = LandingFromMemory(req)) return std::move(*answer);
  if (req.io_thread) return Response::Defer();
  const std::shared_ptr<const SharedData> shared = Shared();
  if (shared->settings.FirstBootPending()) return Response::Redirect(302, "/setup");
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (FormHolder(mac)) {
    if (auto held = HeldPage(mac, SlotOf(req))) return std::move(*held);
  }
  UpdateClientFingerprint(req, mac);
  return Page(mac, *shared, ViewOf(req, mac, *shared));
}

namespace {
// A kept landing page as an answer's body: every answer sends the one copy.
void SharePage(Response& r, std::shared_ptr<const std::string> page) {
  const size_t size = page->size();
  r.slices.assign(1, Response::Slice{std::move(page), 0, size});
  r.built_page = true;
}
}  // namespace

Response PortalHandler::Page(const std::string& mac, const SharedData& shared, const ClientView& view) {
  Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.headers.Set("Cache-Control", "no-store");

  // A landing page (no session) is the same text for the same MAC, slot and
  // free-time answer until the shared data changes: it is rendered once.
  std::string key;
  if (!view.session) {
    key = mac + '\n' + std::to_string(view.slot) + (view.free_available ? "\n1" : "\n0");
    std::lock_guard l(shared.pages_mu);
    if (auto it = shared.pages.find(key); it != shared.pages.end()) {
      SharePage(r, it->second);
      return r;
    }
  }

  const char* page = view.session ? "status.html" : "landing.html";
  if (!pages_.LoadError(page).empty()) {  // failed to load at start: not in the set
    log::Error("portal: template not found", {{"template", page}});
    return InternalError();
  }
  auto html = pages_.Render(page, PageData(mac, shared, view));
  if (!html.ok()) {
    log::Error("portal: template render failed", {{"template", page}, {"error", html.status().message()}});
    return InternalError();
  }
  if (view.session) {
    r.body = std::move(html).value();
    return r;
  }
  auto kept = std::make_shared<const std::string>(std::move(html).value());
  SharePage(r, kept);
  std::lock_guard l(shared.pages_mu);
  if (shared.pages.size() >= kRenderedPages) shared.pages.clear();
  shared.pages.emplace(std::move(key), std::move(kept));
  return r;
}

namespace {
// The operating systems' probe answers for a client that is online.
Response ProbeSuccess(const std::string& p) {
  if (p == "/hotspot-detect.html" || p == "/library/test/success.html")
    return Response::Text(200, "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>", "text/html");
  if (p == "/generate_204" || p == "/gen_204") return Response::Empty(204);
  if (p == "/connecttest.txt") return Response::Text(200, "Microsoft Connect Test", "text/plain");
  if (p == "/ncsi.txt") return Response::Text(200, "Microsoft NCSI", "text/plain");
  return Response::Text(200, "success\n");
}
}  // namespace

std::optional<Response> PortalHandler::ProbeFromMemory(Request& req) {
  const std::shared_ptr<const SharedData> shared = KeptShared();
  if (!shared) return std::nullopt;
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  std::optional<ActiveSession> live;
  if (!mac.empty() && !sessions_.TryGetActiveByMAC(mac, &live)) return std::nullopt;
  if (live && live->IP != GetClientIP(req)) return std::nullopt;  // OwnSession's, on the handler's thread
  if (!live) return Response::Redirect(302, "http://" + shared->lan_ip + "/");
  return ProbeSuccess(req.path);
}

Response PortalHandler::CaptivePortalDetect(Request& req) {
  if (auto answer = ProbeFromMemory(req)) return std::move(*answer);
  if (req.io_thread) return Response::Defer();
  // Page data gone stale is read again here, so that the next probes are
  // answered from memory again even when no landing page is asked for.
  (void)Shared();
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty() || !Online(req, mac)) {
    std::string lan;
    {
      ConfigReadLock lock(config_);
      lan = config_.network.lan.ip;
    }
    if (lan.empty()) lan = "10.0.0.1";
    return Response::Redirect(302, "http://" + lan + "/");
  }
  return ProbeSuccess(req.path);
}

// ---- actions --------------------------------------------------------------

namespace {
Response NoClient() { return WriteError(400, "unable to identify client"); }
// A purchase refused because the MAC's session is another device's (the
// tail says what was not done).
Response SessionOnAnotherDevice(const char* tail) {
  return WriteError(409, std::string(kSessionOnAnotherDevice) + " \u2014 " + tail);
}

// A redemption that could not be carried out: nothing was spent, and the
// phone is told to try again rather than that its voucher is bad. The
// database failing to store (or read) it is 503; the firewall refusing the
// client is 500.
Response VoucherNotRedeemed(const std::string& mac, const Status& s) {
  if (s.Is(kShuttingDown)) return WriteError(s);  // 503: the machine is stopping, nothing spent
  log::Error("portal: voucher redemption not carried out", {{"mac", mac}, {"error", s.message()}});
  const int status = s.Is(kFirewallAllowFailed) ? 500 : 503;
  return WriteError(status, "failed to start session \u2014 your voucher has not been consumed, please try again");
}
}  // namespace

// The client's active row: once the session table holds every active row,
// the live entry names it and the row comes from memory (as of its last
// write); a client without an entry has none. Before that, and when the
// row held is not the entry's (a session ended or moved between the two
// looks), it is read.
std::optional<Session> PortalHandler::SessionRowOf(const Request& req, const std::string& mac,
                                                   std::optional<ActiveSession>* live) {
  const std::string& ip = GetClientIP(req);
  if (sessions_.Loaded()) {
    *live = OwnSession(req, mac);
    if (!*live) return std::nullopt;
    auto row = session_rows_.Get((*live)->SessionID);
    if (row && row->IsActive && row->MAC == mac && row->IPAddress == ip) return row;
  }
  auto row = ActivePairRow(db_, mac, ip);
  if (row) {
    *live = sessions_.GetActiveByMAC(mac);
    if (*live && (*live)->IP != ip) live->reset();
  }
  return row;
}

Response PortalHandler::GetSession(Request& req) {
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return NoClient();
  std::optional<ActiveSession> live;
  auto row = SessionRowOf(req, mac, &live);
  if (!row) return WriteJSON(200, {{"session", nullptr}, {"active", false}});

  int64_t remaining = 0, used = 0, limit = 0;
  if (live) {
    remaining = live->RemainingSecs;
    used = live->DataUsed;
    limit = live->DataLimit;
  } else if (!row->IsPaused && !row->PausedAt) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const SysTime now = clock_.Now();
    int64_t total = duration_cast<seconds>(row->ExpiresAt.instant - row->StartedAt.instant).count();
    int64_t gone = duration_cast<seconds>(now - row->StartedAt.instant).count();
    remaining = std::max<int64_t>(0, total - gone);
    used = row->DataUsedBytes;
    limit = row->DataLimitBytes;
  } else {
    remaining = row->RemainingSecs;
    used = row->DataUsedBytes;
    limit = row->DataLimitBytes;
  }
  return WriteJSON(
      200,
      {{"active", true}, {"session", *row}, {"remainingSecs", remaining}, {"dataUsed", used}, {"dataLimit", limit}});
}

Response PortalHandler::GetRates(Request&) {
  auto rows = Find<TimerRate>(db_, "is_active = ? ORDER BY sort_order ASC", {int64_t{1}});
  if (!rows.ok()) {
    log::Error("portal: failed to fetch rates", {{"error", rows.status().message()}});
    return WriteError(500, "failed to fetch rates");
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : *rows) list.push_back(r);
  return WriteJSON(200, list);
}

Response PortalHandler::RedeemVoucher(Request& req) {
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return NoClient();

  const bool form = req.Header("Content-Type").starts_with("application/x-www-form-urlencoded");
  std::string code;
  if (form) {
    auto body = ReadBody(req);
    if (!body.ok()) return WriteError(400, "invalid form data");
    auto values = ParseURLEncoded(*body);
    if (!values.ok()) return WriteError(400, "invalid form data");
    code = FormValue(*values, "code");
  } else if (Status s = DecodeJSON(req, {JField("code", &code)}); !s.ok()) {
    return WriteError(400, "invalid request body");
  }
  if (code.empty()) return WriteError(400, "voucher code is required");
  // A copied MAC's voucher would extend the payer's session: refused before
  // the code is looked at, so it tells nothing about the code either.
  if (SessionElsewhere(req, mac)) return SessionOnAnotherDevice("your voucher has not been used");

  // Wrong codes are counted per device (its MAC) and per address (an IPv6
  // one by its /64): a guesser changing one of them is still held by the
  // other. Both places are taken before the code is looked at, so parallel
  // guesses get no more than the limit; only a refused code keeps them, and
  // not the asker's repeat of a code it redeemed itself. A held client may
  // still have its code judged from the limiter's grace (a few for all
  // clients together): a right code is redeemed, any other is answered as
  // held, so the grace tells a guesser nothing but what it redeems.
  std::chrono::seconds mac_wait{0}, address_wait{0};
  std::optional<AttemptLimiter::Attempt> by_mac = voucher_guesses_.Begin(mac, &mac_wait);
  std::optional<AttemptLimiter::Attempt> by_address = voucher_guesses_.Begin(GetClientIP(req), &address_wait);
  const std::chrono::seconds wait = std::max(mac_wait, address_wait);
  auto held_off = [&] {
    NoteVoucherRefused(true);
    return WriteTooMany(std::string(kTooManyVoucherCodes) + ", please try again in " + WaitText(wait.count()), wait);
  };
  if (!by_mac || !by_address) return held_off();
  const bool held = by_mac->held() || by_address->held();
  auto refuse = [&](const Status& why) {
    if (!why.Is(kVoucherUsedByAsker)) {
      by_mac->Commit();
      by_address->Commit();
    }
    if (held) return held_off();
    NoteVoucherRefused(false);
    return WriteError(why);
  };

  UpdateClientFingerprint(req, mac);
  (void)CheckPaidSessionSpoofing(mac);

  auto voucher = vouchers_.Find(code, mac);
  if (!voucher.ok()) {
    if (voucher.status().Is(Code::kError)) return VoucherNotRedeemed(mac, voucher.status());
    return refuse(voucher.status());
  }
  const Voucher v = *voucher;
  const int32_t speed = v.SpeedLimitKbps.value_or(0);
  const int64_t data_bytes = v.DataLimitMB ? static_cast<int64_t>(*v.DataLimitMB) * kBytesPerMiB : 0;
  // The voucher spent, the session row and the sale: one transaction, so a
  // power cut leaves all three or none.
  Status refused;  // the voucher's own refusal (spent by a racing request)
  auto spend = [&](Conn& c) -> Status {
    if (Status m = vouchers_.MarkUsed(c, v.Code, mac); !m.ok()) {
      if (!m.Is(Code::kError)) refused = m;
      return m;
    }
    Transaction tx;
    tx.Type = "voucher";
    tx.AmountPesos = v.PricePesos;
    tx.DurationMins = v.DurationMins;
    tx.ReferenceID = v.Code;
    tx.MAC = mac;
    tx.Status = "completed";
    if (Status r = billing_.RecordTransactionIn(c, tx); !r.ok()) return r;
    CutPoint("voucher:stored");
    return Status();
  };
  Status started = sessions_.StartSessionSecs(
      mac, GetClientIP(req), static_cast<int32_t>(std::min<int64_t>(int64_t{v.DurationMins} * 60, INT32_MAX)),
      "voucher", {speed, speed, data_bytes, false, true}, spend);
  if (!refused.ok()) return refuse(refused);
  // A session of this MAC started on another address since the check above.
  if (started.Is(kSessionOfAnotherPair)) return SessionOnAnotherDevice("your voucher has not been used");
  if (!started.ok()) return VoucherNotRedeemed(mac, started);
  CutPoint("voucher:committed");

  log::Info("portal: voucher redeemed and session started",
            {{"mac", mac}, {"code", v.Code}, {"durationMins", v.DurationMins}});
  if (form) return Response::Redirect(302, "/");
  return WriteJSON(200, {{"success", true}, {"durationMins", v.DurationMins}});
}

void PortalHandler::NoteVoucherRefused(bool limited) {
  std::lock_guard l(refusals_mu_);
  ++(limited ? refused_limited_ : refused_codes_);
  const Steady now = clock_.SteadyNow();
  if (refusals_logged_at_ && now - *refusals_logged_at_ < kRefusalLogInterval) return;
  log::Warn("portal: voucher codes refused", {{"wrongCodes", static_cast<int64_t>(refused_codes_)},
                                              {"tooManyAttempts", static_cast<int64_t>(refused_limited_)},
                                              {"intervalSecs", static_cast<int64_t>(kRefusalLogInterval.count())}});
  refused_codes_ = refused_limited_ = 0;
  refusals_logged_at_ = now;
}

Response PortalHandler::PauseSession(Request& req) {
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return NoClient();
  // Only the session's own pair pauses it (a session on another address is
  // first followed here when its lease moved: OwnSession).
  (void)OwnSession(req, mac);
  if (Status s = sessions_.PauseSession(mac, GetClientIP(req)); !s.ok()) {
    log::Warn("portal: pause failed", {{"mac", mac}, {"error", s.message()}});
    return WriteError(s);
  }
  log::Info("portal: session paused", {{"mac", mac}});
  return WriteJSON(200, {{"success", true}});
}

Response PortalHandler::ResumeSession(Request& req) {
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return NoClient();
  // Only from its own pair, and on its own address.
  (void)OwnSession(req, mac);
  if (Status s = sessions_.ResumeSession(mac, GetClientIP(req)); !s.ok()) {
    log::Warn("portal: resume failed", {{"mac", mac}, {"error", s.message()}});
    return WriteError(s);
  }
  log::Info("portal: session resumed", {{"mac", mac}});
  return WriteJSON(200, {{"success", true}});
}

Response PortalHandler::ClaimAnswer(Request& req, const std::string& mac, const char* info) {
  const int slot = SlotOf(req);
  CoinslotClaim claim = billing_.ClaimCoinslotForSlot(mac, GetClientIP(req), slot);
  if (claim.invalid_slot) return WriteError(400, "invalid coinslot");
  if (claim.barred) {
    return WriteJSON(429,
                     {{"error", "too many coin slot claims without a coin"}, {"retryAfterSecs", claim.remaining_secs}});
  }
  if (!claim.ok) {
    // "reserved": the slot is free but kept for the customer who has waited
    // longest, for remainingSecs; otherwise another customer holds it.
    return WriteJSON(
        409, {{"error", "Coinslot in use"}, {"remainingSecs", claim.remaining_secs}, {"reserved", claim.reserved}});
  }
  log::Info(info, {{"mac", mac}, {"slot", slot}});
  return WriteJSON(200, {{"success", true}, {"lockDuration", billing_.CoinslotLockSeconds()}});
}

Response PortalHandler::ClaimCoinslot(Request& req) {
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return NoClient();
  // Its coins would buy time for the payer's session: no slot, so no coin
  // is ever dropped for it.
  if (SessionElsewhere(req, mac)) return SessionOnAnotherDevice("the coin slot was not reserved");
  UpdateClientFingerprint(req, mac);
  (void)CheckPaidSessionSpoofing(mac);
  return ClaimAnswer(req, mac, "portal: coinslot claimed");
}

Response PortalHandler::InsertMoney(Request& req) {
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return NoClient();
  if (!OwnSession(req, mac)) return WriteError(400, "no active session");
  return ClaimAnswer(req, mac, "portal: client claimed coinslot");
}

Response PortalHandler::ReleaseCoinslot(Request& req) {
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return NoClient();
  const int slot = SlotOf(req);
  if (!billing_.ReleaseCoinslotEarlyForSlot(mac, slot, GetClientIP(req)))
    return WriteError(409, "coinslot not held by you");
  log::Info("portal: coinslot released early by user", {{"mac", mac}, {"slot", slot}});
  return WriteJSON(200, {{"success", true}});
}

Response PortalHandler::ClaimFreeTime(Request& req) {
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return NoClient();
  // The session is another device's: nothing is claimed nor recorded.
  if (SessionElsewhere(req, mac)) return SessionOnAnotherDevice("no free time was given");
  UpdateClientFingerprint(req, mac);
  const PortalSettings settings = ReadPortalSettings(db_);
  if (!settings.FreeTimeEnabled()) return WriteError(403, "free time is not enabled");
  const int minutes = settings.FreeTimeMinutes();

  // The once-a-day checks and the start are one step: without this lock two
  // claims sent at once both pass the checks, and the second start merely
  // extends the first session, giving twice the free time.
  std::lock_guard lock(free_time_mu_);
  const std::string today = LocalDayText(clock_.Now());
  if (FreeTimeClaimedToday(mac, today)) return WriteError(409, "free time already claimed today");

  if (auto client = clients_.Get(mac); client && !client->DeviceFingerprint.empty()) {
    int64_t same_device = CountRows(db_,
                                    "SELECT COUNT(*) FROM sessions JOIN clients ON clients.id = sessions.client_id "
                                    "WHERE clients.device_fingerprint = ? AND sessions.mac != ? AND sessions.type = ? "
                                    "AND substr(sessions.started_at, 1, 10) = ?",
                                    {client->DeviceFingerprint, mac, std::string("free"), today});
    if (same_device > 0) {
      Client upd;
      upd.ID = client->ID;
      upd.IsSpoofed = true;
      (void)Update(db_, upd);
      log::Warn("portal: MAC spoofing detected, denying free time",
                {{"mac", mac}, {"fingerprint", client->DeviceFingerprint}, {"randomizedMAC", IsRandomizedMAC(mac)}});
      return WriteError(403, "free time already claimed from this device today");
    }
  }
  if (sessions_.GetActiveByMAC(mac)) return WriteError(409, "you already have an active session");

  SessionTerms terms;
  terms.own_pair_only = true;
  if (Status s = sessions_.StartSession(mac, GetClientIP(req), minutes, "free", terms); !s.ok()) {
    if (s.Is(kShuttingDown)) return WriteError(s);
    if (s.Is(kSessionOfAnotherPair)) return SessionOnAnotherDevice("no free time was given");
    log::Error("portal: failed to start free time session", {{"mac", mac}, {"error", s.message()}});
    return WriteError(s.Wrap("failed to start session"), {kAnyFailureIs500});
  }
  log::Info("portal: free time claimed", {{"mac", mac}, {"minutes", minutes}});
  return WriteJSON(200, {{"success", true}, {"durationMins", minutes}});
}

// ---- answers to plain form posts and captured requests ---------------------

namespace {
// Pesos as the customer reads them: "5", "7.50".
std::string PesoText(double pesos) {
  char buf[32];
  const double whole = std::round(pesos);
  if (std::fabs(pesos - whole) < 0.005) {
    std::snprintf(buf, sizeof buf, "%.0f", whole);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", pesos);
  }
  return buf;
}
constexpr const char* kHeldMessage = "The coin slot is yours. Drop your coins now, then tap Done.";
}  // namespace

Response PortalHandler::MessagePage(int status, const std::string& message, bool held, int slot, double inserted) {
  auto shared = Shared();
  nlohmann::json data = {{"PortalName", shared->portal.title},
                         {"Message", message},
                         {"Held", held},
                         {"Slot", slot},
                         {"LockSecs", billing_.CoinslotLockSeconds()},
                         {"Colors", shared->colors_data},
                         {"Build", build_}};
  if (held) data["Inserted"] = PesoText(inserted);
  auto html = pages_.Render("error.html", data);
  if (!html.ok()) {
    log::Error("portal: template render failed", {{"template", "error.html"}, {"error", html.status().message()}});
    return InternalError();
  }
  Response r = Response::Text(status, std::move(html).value(), "text/html; charset=utf-8");
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

bool PortalHandler::FormHolder(const std::string& mac) {
  if (mac.empty()) return false;
  std::lock_guard l(form_holds_mu_);
  return form_holds_.contains(mac);
}

std::optional<Response> PortalHandler::HeldPage(const std::string& mac, int slot) {
  std::optional<nlohmann::json> hold;
  for (auto& h : billing_.CoinslotStatusAll()) {
    if (h.value("mac", "") != mac) continue;
    // The slot the page names, else any slot this client holds.
    if (!hold || h.value("slot", -1) == slot) hold = std::move(h);
  }
  if (!hold) {
    std::lock_guard l(form_holds_mu_);
    form_holds_.erase(mac);
    return std::nullopt;
  }
  return MessagePage(200, kHeldMessage, true, hold->value("slot", 0), hold->value("accumulated", 0.0));
}

Response PortalHandler::FormAnswer(Request& req, Response answer) {
  if (!FormPost(req)) return answer;
  if (answer.status >= 300 && answer.status < 400) return answer;
  if (answer.status == 200) {
    const std::string mac = NormalizeMAC(GetClientMAC(req));
    if (req.path == "/api/portal/claim-coinslot" || req.path == "/api/portal/insert-money") {
      {
        std::lock_guard l(form_holds_mu_);
        if (form_holds_.size() >= kRenderedPages) form_holds_.clear();  // a stale entry only costs a look
        form_holds_.insert(mac);
      }
      if (auto page = HeldPage(mac, SlotOf(req))) return std::move(*page);
      return MessagePage(200, kHeldMessage, true, SlotOf(req));
    }
    if (req.path == "/api/portal/release-coinslot") {
      std::lock_guard l(form_holds_mu_);
      form_holds_.erase(mac);
    }
    return Response::Redirect(303, "/");
  }
  std::string raw;
  int64_t retry_secs = 0;
  auto j = nlohmann::json::parse(answer.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) raw = j["error"].get<std::string>();
  if (j.is_object() && j.contains("retryAfterSecs") && j["retryAfterSecs"].is_number_integer())
    retry_secs = j["retryAfterSecs"].get<int64_t>();
  Response page = MessagePage(answer.status, CustomerText(raw, retry_secs), false, SlotOf(req));
  if (std::string wait = answer.headers.Get("Retry-After"); !wait.empty()) page.headers.Set("Retry-After", wait);
  return page;
}

bool PortalHandler::AddressedToGateway(std::string_view host) {
  std::string h = ToLower(host);
  if (!h.empty() && h.front() == '[') {  // [v6]:port
    size_t close = h.find(']');
    h = close == std::string::npos ? h : h.substr(1, close - 1);
  } else if (size_t colon = h.find(':'); colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) {
    h = h.substr(0, colon);
  }
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return true;  // HTTP/1.0 without Host: nothing to send it back to
  std::string lan;
  {
    ConfigReadLock lock(config_);
    lan = config_.network.lan.ip;
  }
  if (lan.empty()) lan = "10.0.0.1";
  if (h == lan || h == "localhost" || h == "127.0.0.1" || h == "::1") return true;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && h == ToLower(name)) return true;
  return false;
}

Response PortalHandler::CapturedRequest(Request& req) {
  if ((req.method == "GET" || req.method == "HEAD") && !AddressedToGateway(req.Header("Host"))) {
    std::string lan;
    {
      ConfigReadLock lock(config_);
      lan = config_.network.lan.ip;
    }
    if (lan.empty()) lan = "10.0.0.1";
    Response r = Response::Redirect(302, "http://" + lan + "/");
    r.headers.Set("Cache-Control", "no-store");
    return r;
  }
  return Response::PlainError(404, "404 page not found");
}

void PortalHandler::RegisterCapturedRoutes(Router& root) {
  PortalHandler* self = this;
  root.NotFound([self](Request& req) { return self->CapturedRequest(req); });
}

// ---- routes -----------------------------------------------------------------

namespace {

// Probes first, then the landing page and the actions; none of these paths
// overlaps another, so the order only mirrors the route list. The probes and
// the landing page are answered on the server's I/O thread from memory
// (ProbeFromMemory, LandingFromMemory) and go to the pool only when that
// path gives up.
constexpr auto kFirst = RouteEntry<PortalHandler>::kInlineFirst;
constexpr RouteEntry<PortalHandler> kRoutes[] = {
    {"GET", "/hotspot-detect.html", &PortalHandler::CaptivePortalDetect, kDefaultBodyLimit, kFirst},
    {"GET", "/library/test/success.html", &PortalHandler::CaptivePortalDetect, kDefaultBodyLimit, kFirst},
    {"GET", "/generate_204", &PortalHandler::CaptivePortalDetect, kDefaultBodyLimit, kFirst},
    {"GET", "/gen_204", &PortalHandler::CaptivePortalDetect, kDefaultBodyLimit, kFirst},
    {"GET", "/connecttest.txt", &PortalHandler::CaptivePortalDetect, kDefaultBodyLimit, kFirst},
    {"GET", "/ncsi.txt", &PortalHandler::CaptivePortalDetect, kDefaultBodyLimit, kFirst},
    {"GET", "/canonical.html", &PortalHandler::CaptivePortalDetect, kDefaultBodyLimit, kFirst},
    {"GET", "/success.txt", &PortalHandler::CaptivePortalDetect, kDefaultBodyLimit, kFirst},
    {"GET", "/", &PortalHandler::LandingPage, kDefaultBodyLimit, kFirst},
    {"GET", "/api/portal/session", &PortalHandler::GetSession},
    {"GET", "/api/portal/rates", &PortalHandler::GetRates},
};
// The actions the pages also post as plain forms.
constexpr RouteEntry<PortalHandler> kFormRoutes[] = {
    {"POST", "/api/portal/voucher", &PortalHandler::RedeemVoucher},
    {"POST", "/api/portal/pause", &PortalHandler::PauseSession},
    {"POST", "/api/portal/resume", &PortalHandler::ResumeSession},
    {"POST", "/api/portal/insert-money", &PortalHandler::InsertMoney},
    {"POST", "/api/portal/claim-coinslot", &PortalHandler::ClaimCoinslot},
    {"POST", "/api/portal/release-coinslot", &PortalHandler::ReleaseCoinslot},
    {"POST", "/api/portal/free-time", &PortalHandler::ClaimFreeTime},
};

}  // namespace

std::set<std::string, std::less<>> PortalHandler::FormPaths() {
  std::set<std::string, std::less<>> paths;
  for (const auto& spec : kFormRoutes) paths.emplace(spec.path);
  return paths;
}

void PortalHandler::RegisterPortalRoutes(Router& client) {
  AddRoutes(client, *this, kRoutes);
  for (const auto& spec : kFormRoutes) {
    PortalHandler* self = this;
    auto fn = spec.fn;
    client.Handle(spec.method, spec.path, [self, fn](Request& req) { return self->FormAnswer(req, (self->*fn)(req)); });
  }
}

}  // namespace qv
