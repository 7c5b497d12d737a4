// The rental routes; see handler.hpp. Each table below is one registration,
// in the route list's order.
#include "rental/handler.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "http/middleware.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "rental/requests.hpp"
#include "rental/service.hpp"

namespace qv::rental {

namespace {

// Every refusal of a login is 401 (an unknown phone, a wrong PIN, a blocked
// account, a phone number that is none); a failure to check is said as one.
constexpr std::initializer_list<ErrorAnswer> kLoginAnswers = {
    AnswerAs(Code::kInvalid, 401), AnswerAs(Code::kNotFound, 401), AnswerAs(Code::kConflict, 401),
    AnswerAs(Code::kRefused, 401)};

// The phone socket route, added to the root router by RegisterPhoneRoute.
constexpr RouteEntry<Handler> kPhoneRoutes[] = {
    {"GET", "/ws/phone", &Handler::PhoneSocket},
};

// Operator routes, added only to the router given to RegisterAdminRoutes. Their {id} pattern
// admits only digits, and IdFromRoute still parses the value.
constexpr RouteEntry<Handler> kAdminRoutes[] = {
    {"GET", "/rental/tablets", &Handler::ListTablets},
    {"GET", "/rental/tablets/{id:[0-9]+}", &Handler::GetTablet},
    {"POST", "/rental/tablets/{id:[0-9]+}/rename", &Handler::RenameTablet},
    {"DELETE", "/rental/tablets/{id:[0-9]+}", &Handler::Unpair},
    {"POST", "/rental/pairing", &Handler::CreatePairing},
    {"POST", "/rental/tablets/{id:[0-9]+}/unlock", &Handler::Unlock},
    {"POST", "/rental/tablets/{id:[0-9]+}/add-time", &Handler::AddTime},
    {"POST", "/rental/tablets/{id:[0-9]+}/pause", &Handler::Pause},
    {"POST", "/rental/tablets/{id:[0-9]+}/resume", &Handler::Resume},
    {"POST", "/rental/tablets/{id:[0-9]+}/lock", &Handler::ForceLock},
    {"GET", "/rental/arm", &Handler::GetArm},
    {"DELETE", "/rental/arm", &Handler::Disarm},
    {"POST", "/rental/arm/{id:[0-9]+}", &Handler::Arm},
    {"GET", "/rental/rates", &Handler::ListRates},
    {"POST", "/rental/rates", &Handler::CreateRate},
    {"PUT", "/rental/rates/{id:[0-9]+}", &Handler::UpdateRate},
    {"DELETE", "/rental/rates/{id:[0-9]+}", &Handler::DeleteRate},
    {"GET", "/rental/sessions", &Handler::ListSessions},
    {"GET", "/rental/revenue/daily", &Handler::DailyRevenue},
    {"GET", "/rental/revenue/today", &Handler::TodayRevenue},
    {"GET", "/rental/customers", &Handler::ListCustomers},
    {"POST", "/rental/customers", &Handler::CreateCustomer},
    {"GET", "/rental/customers/{id:[0-9]+}", &Handler::GetCustomer},
    {"PUT", "/rental/customers/{id:[0-9]+}", &Handler::UpdateCustomer},
    {"DELETE", "/rental/customers/{id:[0-9]+}", &Handler::DeleteCustomer},
    {"POST", "/rental/customers/{id:[0-9]+}/adjust", &Handler::AdjustCustomerBalance},
    {"GET", "/rental/customers/{id:[0-9]+}/ledger", &Handler::ListCustomerLedger},
    {"GET", "/rental/vouchers", &Handler::ListVouchers},
    {"POST", "/rental/vouchers/generate", &Handler::GenerateVouchers},
    {"GET", "/rental/vouchers/stats", &Handler::VoucherStats},
    {"POST", "/rental/vouchers/{id:[0-9]+}/revoke", &Handler::RevokeVoucher},
};

// Public routes on the root router. The customer routes carry phone and PIN in every body and
// authenticate on each call. Voucher redemption is limited per client key.
constexpr RouteEntry<Handler> kPublicRoutes[] = {
    {"POST", "/api/rental/pair", &Handler::ClaimPairing},
    {"POST", "/api/rental/customer/login", &Handler::CustomerLogin},
    {"POST", "/api/rental/customer/balance", &Handler::CustomerBalance},
    {"POST", "/api/rental/customer/use-time", &Handler::CustomerUseTime},
    {"POST", "/api/rental/voucher/redeem", &Handler::RedeemVoucher},
};

// The body of every successful command that has nothing else to say.
const nlohmann::json kOk = {{"status", "ok"}};

// The text of every too-many answer, from login and from voucher redemption alike.
constexpr const char* kTooManyAttempts = "too many attempts, please try again later";

// Revenue totals under camelCase keys; shared by the daily and today answers.
nlohmann::json TotalsJSON(const RevenueTotals& t) {
  return {{"sessionCount", t.session_count},
          {"totalSeconds", t.total_seconds},
          {"pesosCollected", t.pesos_collected},
          {"coinsInserted", t.coins_inserted}};
}

// The fields of a rate body (its JSON form).
std::vector<JsonField> RateFields(RentalRate& r) {
  // Binds body keys to the rate's own members, so decoding fills the rate in place. "id" is
  // decoded too, though UpdateRate overrides it with the route's id.
  return {JField("id", &r.ID),
          JField("amountPesos", &r.AmountPesos),
          JField("durationSecs", &r.DurationSecs),
          JField("bonusSecs", &r.BonusSecs),
          JField("label", &r.Label),
          JField("sortOrder", &r.SortOrder),
          JField("isActive", &r.IsActive)};
}

}  // namespace

// All three limiters share one window and the service's clock, and all are paced. The phones
// limiter is keyed by phone digits and the addresses limiter by client key. The voucher limiter
// also gets a grace allowance of opts.voucher_grace within that window.
Handler::Handler(Service& svc, HandlerOptions opts)
    : svc_(svc),
      phones_(opts.window, opts.phone_failures, svc.clock(), AttemptLimiter::Shape::kPaced),
      addresses_(opts.window, opts.address_failures, svc.clock(), AttemptLimiter::Shape::kPaced),
      voucher_guesses_(opts.window, opts.voucher_failures, svc.clock(), AttemptLimiter::Shape::kPaced,
                       AttemptLimiter::Grace{opts.window, opts.voucher_grace}) {}

// The socket route goes on the root router, apart from the public and admin tables.
void Handler::RegisterPhoneRoute(Router& root) { AddRoutes(root, *this, kPhoneRoutes); }
void Handler::RegisterPublicRoutes(Router& root) { AddRoutes(root, *this, kPublicRoutes); }
void Handler::RegisterAdminRoutes(Router& admin) { AddRoutes(admin, *this, kAdminRoutes); }

// The socket request is handed whole to the service, which builds the answer.
Response Handler::PhoneSocket(Request& req) { return svc_.HandlePhoneWS(req); }

// ---- tablets and pairing ------------------------------------------------------

Response Handler::ListTablets(Request&) {
  // All stored tablets, wrapped under "tablets".
  auto rows = svc_.ListTablets();
  if (!rows.ok()) return WriteError(rows.status());
  return WriteJSON(200, {{"tablets", *rows}});
}

Response Handler::GetTablet(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  auto t = svc_.GetTablet(*id);
  if (!t.ok()) return WriteError(t.status());
  // A missing tablet becomes a NotFound status, unlike a storage failure, which comes back as the
  // lookup's own status.
  if (!*t) return WriteError(Status::NotFound("tablet not found"));
  return WriteJSON(200, **t);
}

Response Handler::RenameTablet(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  std::string name;
  // The new name goes to the service as decoded; an absent "name" is passed as empty.
  if (Status s = DecodeJSON(req, {JField("name", &name)}); !s.ok()) return WriteError(s);
  if (Status s = svc_.Rename(*id, name); !s.ok()) return WriteError(s);
  return WriteJSON(200, kOk);
}

Response Handler::Unpair(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  // 204 with no body on success.
  if (Status s = svc_.Unpair(*id); !s.ok()) return WriteError(s);
  return WriteNoContent();
}

Response Handler::CreatePairing(Request& req) {
  std::string name;
  if (Status s = DecodeJSON(req, {JField("name", &name)}); !s.ok()) return WriteError(s);
  // The service makes the pairing token for the named tablet; the answer is 201 with the token's
  // JSON form.
  auto token = svc_.GeneratePairingToken(name);
  if (!token.ok()) return WriteError(token.status());
  return WriteJSON(201, *token);
}

// A public route: a tablet trades a pairing token and its machine uuid for its record.
Response Handler::ClaimPairing(Request& req) {
  std::string token, uuid;
  if (Status s = DecodeJSON(req, {JField("pairing_token", &token), JField("machine_uuid", &uuid)}); !s.ok())
    return WriteError(s);
  auto t = svc_.ClaimPairing(token, uuid);
  if (!t.ok()) return WriteError(t.status());
  // The device token is sent back to the tablet in this answer.
  return WriteJSON(
      200, {{"id", t->ID}, {"name", t->Name}, {"machine_uuid", t->MachineUUID}, {"device_token", t->DeviceToken}});
}

// ---- sessions and commands ------------------------------------------------------

Response Handler::Unlock(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  // Fields absent from the body stay zero, and the service decides whether those values are
  // acceptable.
  int64_t seconds = 0, coins = 0;
  double pesos = 0;
  if (Status s = DecodeJSON(req, {JField("seconds", &seconds), JField("pesos", &pesos), JField("coins", &coins)});
      !s.ok())
    return WriteError(s);
  // The new session's id is the whole answer.
  auto session = svc_.Unlock(*id, seconds, pesos, coins);
  if (!session.ok()) return WriteError(session.status());
  return WriteJSON(200, {{"session_id", *session}});
}

Response Handler::AddTime(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  int64_t seconds = 0, coins = 0;
  double pesos = 0;
  if (Status s = DecodeJSON(req, {JField("seconds", &seconds), JField("pesos", &pesos), JField("coins", &coins)});
      !s.ok())
    return WriteError(s);
  // Same body as an unlock, applied to the tablet's running session.
  if (Status s = svc_.AddTime(*id, seconds, pesos, coins); !s.ok()) return WriteError(s);
  return WriteJSON(200, kOk);
}

// The shared shape of commands that take only the tablet id: parse the id, call the given Service
// member on svc_, and answer kOk.
Response Handler::SimpleCommand(Request& req, Status (Service::*command)(uint64_t)) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  if (Status s = (svc_.*command)(*id); !s.ok()) return WriteError(s);
  return WriteJSON(200, kOk);
}

// Each of these passes its own Service member to SimpleCommand.
Response Handler::Pause(Request& req) { return SimpleCommand(req, &Service::Pause); }
Response Handler::Resume(Request& req) { return SimpleCommand(req, &Service::Resume); }
Response Handler::ForceLock(Request& req) { return SimpleCommand(req, &Service::ForceLock); }

// ---- arming and rates -------------------------------------------------------------

Response Handler::GetArm(Request&) {
  // No arming, or an expired one, is answered as {"armed": false} with 200, not as an error.
  auto armed = svc_.ArmedTablet();
  if (!armed) return WriteJSON(200, {{"armed", false}});
  return WriteJSON(200,
                   {{"armed", true}, {"tablet_id", armed->tablet_id}, {"expires_at", armed->expires_at.Rfc3339()}});
}

Response Handler::Disarm(Request&) {
  // Always 204, whether or not anything was armed.
  svc_.Disarm();
  return WriteNoContent();
}

Response Handler::Arm(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  // The service looks the tablet up with OnlineTablet before arming, and that lookup's failure is
  // answered as is.
  auto armed = svc_.ArmForTablet(*id);
  if (!armed.ok()) return WriteError(armed.status());
  // Expiry is sent as RFC 3339 text.
  return WriteJSON(200, {{"tablet_id", armed->tablet_id}, {"expires_at", armed->expires_at.Rfc3339()}});
}

Response Handler::ListRates(Request&) {
  auto rows = svc_.ListRates();
  if (!rows.ok()) return WriteError(rows.status());
  return WriteJSON(200, {{"rates", *rows}});
}

Response Handler::CreateRate(Request& req) {
  RentalRate rate;
  // The service refuses a non-positive amount or duration and sets both timestamps before
  // inserting.
  if (Status s = DecodeJSON(req, RateFields(rate)); !s.ok()) return WriteError(s);
  if (Status s = svc_.CreateRate(rate); !s.ok()) return WriteError(s);
  return WriteJSON(201, rate);
}

Response Handler::UpdateRate(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  RentalRate rate;
  if (Status s = DecodeJSON(req, RateFields(rate)); !s.ok()) return WriteError(s);
  rate.ID = *id;  // the route's id, whatever the body says
  // UpdateRate writes every column, so a key left out of the body is written with whatever value
  // the decoded rate holds for it.
  if (Status s = svc_.UpdateRate(rate); !s.ok()) return WriteError(s);
  return WriteJSON(200, kOk);
}

Response Handler::DeleteRate(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  if (Status s = svc_.DeleteRate(*id); !s.ok()) return WriteError(s);
  return WriteNoContent();
}

// ---- revenue ------------------------------------------------------------------------

Response Handler::ListSessions(Request& req) {
  // Each filter is optional. A tablet_id, since or until that does not parse is dropped, so the
  // list widens instead of failing.
  auto rows = svc_.ListSessions(QueryId(req, "tablet_id"), QueryTime(req, "since"), QueryTime(req, "until"),
                                QueryIntOr(req, "limit", 0));
  if (!rows.ok()) return WriteError(rows.status());
  return WriteJSON(200, {{"sessions", *rows}});
}

Response Handler::DailyRevenue(Request& req) {
  // Daily rows for the last `days` days, 30 when none is given, optionally for one tablet.
  auto rows = svc_.DailyRevenue(QueryId(req, "tablet_id"), QueryIntOr(req, "days", 30));
  if (!rows.ok()) return WriteError(rows.status());
  nlohmann::json daily = nlohmann::json::array();
  for (const auto& row : *rows) {
    // Each day's totals, plus the day under "date".
    nlohmann::json j = TotalsJSON(row.totals);
    j["date"] = row.date;
    daily.push_back(std::move(j));
  }
  return WriteJSON(200, {{"daily", std::move(daily)}});
}

Response Handler::TodayRevenue(Request& req) {
  // Today's totals, for one tablet or, with no tablet_id, as the service computes them for all.
  auto totals = svc_.TodayTotals(QueryId(req, "tablet_id"));
  if (!totals.ok()) return WriteError(totals.status());
  return WriteJSON(200, TotalsJSON(*totals));
}

// ---- customers --------------------------------------------------------------------------

Response Handler::ListCustomers(Request&) {
  auto rows = svc_.ListCustomers();
  if (!rows.ok()) return WriteError(rows.status());
  return WriteJSON(200, {{"customers", *rows}});
}

Response Handler::CreateCustomer(Request& req) {
  std::string phone, name, pin;
  if (Status s = DecodeJSON(req, {JField("phone", &phone), JField("name", &name), JField("pin", &pin)}); !s.ok())
    return WriteError(s);
  // The service keeps only the digits of the phone, hashes the PIN and refuses a taken phone as
  // Invalid.
  auto c = svc_.CreateCustomer(phone, name, pin);
  if (!c.ok()) return WriteError(c.status());
  return WriteJSON(201, *c);
}

Response Handler::GetCustomer(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  auto c = svc_.GetCustomer(*id);
  if (!c.ok()) return WriteError(c.status());
  // An absent customer becomes NotFound, unlike a storage failure.
  if (!*c) return WriteError(Status::NotFound("customer not found"));
  return WriteJSON(200, **c);
}

Response Handler::UpdateCustomer(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  std::string name, pin;
  bool blocked = false;
  // Absent keys are not left alone. A missing isBlocked unblocks the account and a missing name
  // writes an empty one, while an empty pin keeps the stored PIN hash.
  if (Status s = DecodeJSON(req, {JField("name", &name), JField("pin", &pin), JField("isBlocked", &blocked)}); !s.ok())
    return WriteError(s);
  if (Status s = svc_.UpdateCustomer(*id, name, pin, blocked); !s.ok()) return WriteError(s);
  return WriteJSON(200, kOk);
}

Response Handler::DeleteCustomer(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  if (Status s = svc_.DeleteCustomer(*id); !s.ok()) return WriteError(s);
  return WriteNoContent();
}

Response Handler::AdjustCustomerBalance(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  int64_t delta = 0;
  std::string reason, note;
  if (Status s = DecodeJSON(req, {JField("deltaSeconds", &delta), JField("reason", &reason), JField("note", &note)});
      !s.ok())
    return WriteError(s);
  // An empty reason becomes "topup_admin". The service refuses a zero delta, a delta out of range,
  // a balance that would leave 0..kMaxSeconds and a debit of a blocked account.
  auto after = svc_.AdjustBalance(*id, delta, reason.empty() ? "topup_admin" : reason, "", note);
  if (!after.ok()) return WriteError(after.status());
  return WriteJSON(200, {{"balanceSeconds", *after}});
}

Response Handler::ListCustomerLedger(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  // A limit below 1, or one that is absent, is replaced by 100.
  int64_t limit = QueryIntOr(req, "limit", 100);
  auto rows = svc_.ListLedger(*id, limit >= 1 ? limit : 100);
  if (!rows.ok()) return WriteError(rows.status());
  return WriteJSON(200, {{"ledger", *rows}});
}

// Gives the answer to send when the login is refused, or none with *out filled when phone and PIN
// match.
std::optional<Response> Handler::Authenticate(const Request& req, const std::string& phone, const std::string& pin,
                                              RentalCustomer* out) {
  // Keeps only the digits, as the service does, so "555-1234" and "5551234" share one limiter key.
  // There is no length check here, so even a phone the service will refuse gets a key.
  std::string digits;
  for (char c : phone)
    if (c >= '0' && c <= '9') digits += c;
  const std::string device = ClientKey(req);
  // Both places are taken before the PIN is looked at, the device's first
  // (so a request that waits on the phone's holds no place another waits
  // for); either refusal gives the other back. A request refused only for
  // checks still running waits for their outcome: right PINs give their
  // places back, so parallel right ones all pass.
  std::chrono::seconds phone_wait{0}, address_wait{0};
  std::optional<AttemptLimiter::Attempt> by_address =
      addresses_.Begin(device, &address_wait, AttemptLimiter::Wait::kSettle);
  // The device was refused before the phone's place was taken. The retry hint is the longer of the
  // device's wait and the phone's own.
  if (!by_address) return WriteTooMany(kTooManyAttempts, std::max(address_wait, phones_.RetryAfter(digits)));
  std::optional<AttemptLimiter::Attempt> by_phone = phones_.Begin(digits, &phone_wait, AttemptLimiter::Wait::kSettle);
  // Refused on the phone; the device's attempt, never committed, ends on return.
  if (!by_phone) return WriteTooMany(kTooManyAttempts, phone_wait);
  // The service runs the PIN comparison even for an unknown phone.
  auto c = svc_.AuthenticateCustomer(phone, pin);
  if (!c.ok()) {
    // Only wrong credentials count as failures. A blocked account, a phone that normalises to
    // nothing valid and storage errors end both attempts uncommitted.
    if (c.status().Is(kBadCredentials)) {
      by_phone->Commit();
      by_address->Commit();
    }
    // The kLoginAnswers table answers each of its four codes as 401.
    return WriteError(c.status(), kLoginAnswers);
  }
  // Only the phone's failure record is cleared on success; the device's keeps its earlier
  // failures.
  phones_.Clear(digits);
  *out = std::move(*c);
  return std::nullopt;
}

Response Handler::CustomerLogin(Request& req) {
  std::string phone, pin;
  if (Status s = DecodeJSON(req, {JField("phone", &phone), JField("pin", &pin)}); !s.ok()) return WriteError(s);
  RentalCustomer c;
  // A refusal, or a limit reached, is answered as Authenticate built it.
  if (auto refused = Authenticate(req, phone, pin, &c)) return std::move(*refused);
  // The balance is in seconds, as stored at login.
  return WriteJSON(200, {{"id", c.ID}, {"name", c.Name}, {"phone", c.Phone}, {"balanceSeconds", c.BalanceSeconds}});
}

Response Handler::CustomerBalance(Request& req) {
  std::string phone, pin;
  if (Status s = DecodeJSON(req, {JField("phone", &phone), JField("pin", &pin)}); !s.ok()) return WriteError(s);
  RentalCustomer c;
  if (auto refused = Authenticate(req, phone, pin, &c)) return std::move(*refused);
  // Reading the balance needs the PIN each time and is limited like a login.
  return WriteJSON(200, {{"id", c.ID}, {"balanceSeconds", c.BalanceSeconds}});
}

Response Handler::CustomerUseTime(Request& req) {
  std::string phone, pin;
  uint64_t tablet = 0;
  int64_t seconds = 0;
  if (Status s = DecodeJSON(req, {JField("phone", &phone), JField("pin", &pin), JField("tabletId", &tablet),
                                  JField("seconds", &seconds)});
      !s.ok())
    return WriteError(s);
  RentalCustomer c;
  if (auto refused = Authenticate(req, phone, pin, &c)) return std::move(*refused);
  // The service checks the seconds, the account and the tablet. It then stores the debit in the
  // same transaction as the dispatch, with the session id as the ledger reference.
  auto spent = svc_.UseTime(c.ID, tablet, seconds);
  if (!spent.ok()) {
    // A short balance is answered as 402, and the service's other refusals keep their default
    // answer.
    return WriteError(spent.status(), {AnswerAs(kInsufficientBalance, 402)});
  }
  return WriteJSON(200, {{"sessionId", spent->first}, {"balanceSeconds", spent->second}});
}

// ---- vouchers -------------------------------------------------------------------------------

Response Handler::ListVouchers(Request& req) {
  std::string used_text = req.Query("is_used");
  std::optional<bool> used;
  // Empty means no filter. "true" or "1" means used, and any other text means unused, so "yes"
  // lists unused vouchers.
  if (!used_text.empty()) used = used_text == "true" || used_text == "1";
  // The batch id is passed as given, and a since that does not parse is dropped.
  auto rows = svc_.ListVouchers(req.Query("batch_id"), used, QueryTime(req, "since"), QueryIntOr(req, "limit", 0));
  if (!rows.ok()) return WriteError(rows.status());
  return WriteJSON(200, {{"vouchers", *rows}});
}

Response Handler::GenerateVouchers(Request& req) {
  int64_t count = 0, duration = 0, bonus = 0;
  double price = 0;
  std::string expires_text;
  if (Status s =
          DecodeJSON(req, {JField("count", &count), JField("durationSecs", &duration), JField("bonusSecs", &bonus),
                           JField("pricePesos", &price), JField("expiresAt", &expires_text)});
      !s.ok())
    return WriteError(s);
  std::optional<Time> expires;
  // An empty expiresAt means no expiry; text that does not parse is refused with the text quoted
  // back.
  if (!expires_text.empty()) {
    expires = Time::ParseRfc3339(expires_text);
    if (!expires)
      return WriteError(400, "invalid expires_at: parsing time \"" + expires_text + "\": not an RFC 3339 time");
  }
  // The service checks count, duration, bonus and price.
  auto batch = svc_.GenerateVouchers(count, duration, bonus, price, expires);
  if (!batch.ok()) return WriteError(batch.status());
  // 201 with the new batch id and its vouchers.
  return WriteJSON(201, {{"batch_id", batch->batch_id}, {"vouchers", batch->vouchers}});
}

Response Handler::VoucherStats(Request&) {
  auto st = svc_.Stats();
  if (!st.ok()) return WriteError(st.status());
  // Counts by state, and the revenue the vouchers would bring if used.
  return WriteJSON(200, {{"total", st->total},
                         {"used", st->used},
                         {"unused", st->unused},
                         {"revoked", st->revoked},
                         {"revenueIfUsed", st->revenue_if_used}});
}

Response Handler::RevokeVoucher(Request& req) {
  auto id = IdFromRoute(req);
  if (!id.ok()) return WriteError(id.status());
  // A revoked voucher is then counted under "revoked" in the stats.
  if (Status s = svc_.RevokeVoucher(*id); !s.ok()) return WriteError(s);
  return WriteJSON(200, kOk);
}

Response Handler::RedeemVoucher(Request& req) {
  std::string code;
  uint64_t tablet = 0;
  if (Status s = DecodeJSON(req, {JField("code", &code), JField("tabletId", &tablet)}); !s.ok()) return WriteError(s);
  std::chrono::seconds wait{0};
  // Guesses are limited per client key, not per code, so one device cannot spread its attempts
  // over many codes.
  std::optional<AttemptLimiter::Attempt> guess = voucher_guesses_.Begin(ClientKey(req), &wait);
  if (!guess) return WriteTooMany(kTooManyAttempts, wait);
  auto r = svc_.RedeemVoucher(code, tablet);
  if (!r.ok()) {
    const Status& s = r.status();
    // Only an unknown code counts as a failed guess; expired or already used codes do not.
    if (s.Is(kVoucherNotFound)) guess->Commit();
    // A held device learns nothing of a code it did not redeem.
    if (guess->held() && !s.Is(Code::kError)) return WriteTooMany(kTooManyAttempts, wait);
    // Otherwise the service's refusal is answered as is, except that an expired voucher gets 410.
    return WriteError(s, {AnswerAs(kVoucherExpired, 410)});
  }
  // The new session and the seconds the voucher gave.
  return WriteJSON(200, {{"sessionId", r->session_id}, {"secondsGiven", r->seconds_given}});
}

}  // namespace qv::rental
