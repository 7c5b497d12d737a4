// Login, password recovery, reset and change; see auth_handler.hpp.
#include "admin/auth_handler.hpp"

#include <algorithm>
#include <optional>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "http/http_client.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "store/config.hpp"
#include "store/database.hpp"

namespace qv {
namespace {

using std::chrono::minutes;

// Settings keys. The hash and generation rows are only written together, in StoreNewPassword's
// transaction, so a new password always comes with a new signing key.
constexpr const char* kHashKey = "admin_password_hash";
constexpr const char* kGenerationKey = "admin_token_generation";
constexpr const char* kResetTokenKey = "password_reset_token";
constexpr const char* kResetExpiresKey = "password_reset_expires";
// Wrong reset tokens are counted across all clients, not per client. At the fifth one both reset
// rows are deleted and the count restarts at 0; a correct token also resets it.
constexpr int kResetTokenTries = 5;
// The cloud reply body is cut to this many bytes before it goes into the log.
constexpr size_t kLoggedBodyBytes = 512;  // of a reply that did not parse

constexpr const char* kNoPassword = "no password configured — please complete the setup wizard first";
constexpr const char* kBadResetToken = "invalid or expired reset token";

// Wrong passwords of all clients together: past 20 in an hour a client that
// failed within the hour waits, after its own latest failure, 1 s, 2 s, 4 s
// ... (doubling with each of its own failures in the hour) up to 5 min; a
// client with no failure in the hour, and the machine itself, try at once.
constexpr AttemptLimiter::Budget kLoginBudget{std::chrono::hours(1), 20, std::chrono::seconds(1), minutes(5)};

// The configuration values the forgot-password exchange needs.
struct CloudLink {
  // These are copied under the configuration read lock, so the cloud request runs without holding
  // that lock.
  std::string url, license_key, machine_uuid, machine_name, lan_ip;
};

}  // namespace

namespace {

// An upsert: an existing key has its value and category replaced, so repeated generation bumps
// keep a single row per key. The category is always 'auth'.
constexpr const char* kSetSetting =
    "INSERT INTO settings (key, value, category) VALUES (?, ?, 'auth') "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, category = excluded.category";

// A stored generation; 0 when absent or not a number.
uint64_t GenerationValue(std::string_view stored) {
  // For example, "7" gives 7, while an empty row or "abc" gives 0.
  auto parsed = ParseUintParam(stored);
  return parsed.ok() ? *parsed : 0;
}

}  // namespace

// Reads the live generation before opening the restored file. The bump runs in a transaction on
// the restored copy only, and the live database is never written.
Status EndTokensBeforeRestore(Database& live, const std::string& restored_path) {
  auto current = GetSetting(live, kGenerationKey);
  if (!current.ok()) return current.status().Wrap("token generation");
  const uint64_t live_generation = GenerationValue(*current);
  auto opened = Database::Open(restored_path, 1);
  if (!opened.ok()) return opened.status().Wrap("token generation");
  Database& restored = **opened;
  uint64_t next = 0;
  Status s = restored.Transaction([&](Conn& c) -> Status {
    std::string stored;
    if (Status q = c.Query("SELECT value FROM settings WHERE key = ?", {std::string(kGenerationKey)},
                           [&](const Row& row) { stored = row.Text(0); });
        !q.ok())
      return q;
    // Worked example: live 3 and restored 5 give 6; live 4 with no restored row gives 5. Either
    // way the result is past every key the tokens of either database were signed with.
    next = std::max(live_generation, GenerationValue(stored)) + 1;
    if (auto r = c.Exec(kSetSetting, {std::string(kGenerationKey), std::to_string(next)}); !r.ok()) return r.status();
    return Status();
  });
  // The staged file stays one self-contained file (no write-ahead log).
  std::string mode;
  if (s.ok()) s = restored.Query("PRAGMA journal_mode=DELETE", {}, [&](const Row& r) { mode = r.Text(0); });
  if (s.ok() && mode != "delete") s = Status::Error("journal mode stays " + mode);
  // The restored file is closed on every path, including failure, before the status is returned.
  restored.Close();
  if (!s.ok()) return s.Wrap("token generation");
  log::Info("admin: tokens from before the restore end at the next start", {{"generation", next}});
  return Status();
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "éééé" is 8 bytes but 4
// characters, so it is too short; "abcdefgh" is 8 characters and passes.
bool PasswordTooShort(std::string_view password) {
  size_t chars = 0;
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++chars;  // not a continuation byte
  return chars < kMinPasswordChars;
}

// Load is stricter than GenerationValue: an empty row gives generation 0, but a non-numeric row is
// an error that leaves the current generation as it was. On success it goes through SetGeneration,
// so the new-key listener fires only if the loaded value differs from the one held.
Status AdminTokens::Load(Database& db) {
  auto stored = GetSetting(db, kGenerationKey);
  if (!stored.ok()) return stored.status();
  uint64_t g = 0;
  if (!stored->empty()) {
    auto parsed = ParseUintParam(*stored);
    if (!parsed.ok()) return Status::Invalid("stored token generation is not a number");
    g = *parsed;
  }
  SetGeneration(g);
  return Status();
}

// Generation 0 signs with the bare secret. Any other generation g uses the SHA-256 hex of secret,
// "\n" and g in decimal, so each bump changes the key and tokens signed under the old one fail
// VerifyToken.
std::string AdminTokens::Key() const {
  const uint64_t g = generation();
  if (secret_.empty() || g == 0) return secret_;
  return Sha256Hex(secret_ + "\n" + std::to_string(g));
}

uint64_t AdminTokens::generation() const {
  std::lock_guard l(mu_);
  return generation_;
}

// The listener is copied under mu_ and called after the lock is released. Because Key() and
// generation() take mu_ again, calling the listener under the lock would deadlock. Setting the
// current value again returns early and tells no one.
void AdminTokens::SetGeneration(uint64_t g) {
  std::function<void(const std::string&)> tell;
  {
    std::lock_guard l(mu_);
    if (generation_ == g) return;
    generation_ = g;
    tell = on_new_key_;
  }
  if (tell) tell(Key());
}

void AdminTokens::OnNewKey(std::function<void(const std::string& key)> fn) {
  std::lock_guard l(mu_);
  on_new_key_ = std::move(fn);
}

// Mint and Valid both read Key() on each call, so a new generation applies to the very next token
// that is minted or checked.
Result<std::string> AdminTokens::Mint(const Clock& clock) const { return GenerateToken("admin", Key(), clock); }

bool AdminTokens::Valid(std::string_view token, const Clock& clock) const {
  return VerifyToken(token, Key(), clock).ok();
}

// Logins allow 5 wrong passwords per client in 5 minutes, plus the shared hourly budget. Reset
// requests allow 3 per client in 15 minutes. Both limiters run on clock_.
AuthHandler::AuthHandler(AdminBase& base, const Clock& clock, AdminTokens* tokens)
    : base_(base),
      clock_(clock),
      tokens_(tokens),
      login_limiter_(minutes(5), 5, clock, kLoginBudget),
      reset_limiter_(minutes(15), 3, clock) {
  // With no shared set, the handler builds its own from the configured secret. If Load fails, that
  // is only logged, and the handler keeps generation 0, signing with the bare secret.
  if (tokens_ == nullptr) {
    std::string secret;
    {
      ConfigReadLock l(base_.Config);
      secret = base_.Config.admin.secret;
    }
    own_tokens_ = std::make_unique<AdminTokens>(secret);
    if (Status s = own_tokens_->Load(base_.DB); !s.ok())
      log::Error("admin: failed to read the token generation", {{"error", s.message()}});
    tokens_ = own_tokens_.get();
  }
}

// The bcrypt hash is computed before the transaction, so no database transaction is open during
// it. The new generation is max(in-memory, stored) + 1; for example, memory 2 and row 4 give 5.
// Returns nullopt on success.
std::optional<Response> AuthHandler::StoreNewPassword(const std::string& password, StoreLogTexts texts) {
  auto hash = HashPassword(password);
  if (!hash.ok()) {
    log::Error(texts.hash_failed, {{"error", hash.status().message()}});
    return WriteError(500, "failed to hash password");
  }
  uint64_t generation = 0;
  Status s = base_.DB.Transaction([&](Conn& c) -> Status {
    constexpr const char* kSet = kSetSetting;
    if (auto r = c.Exec(kSet, {std::string(kHashKey), *hash}); !r.ok()) return r.status();
    std::string stored;
    if (Status q = c.Query("SELECT value FROM settings WHERE key = ?", {std::string(kGenerationKey)},
                           [&](const Row& row) { stored = row.Text(0); });
        !q.ok())
      return q;
    uint64_t current = tokens_->generation();
    // A missing or non-numeric row leaves the in-memory generation as the base.
    if (auto parsed = ParseUintParam(stored); parsed.ok() && *parsed > current) current = *parsed;
    generation = current + 1;
    if (auto r = c.Exec(kSet, {std::string(kGenerationKey), std::to_string(generation)}); !r.ok()) return r.status();
    return Status();
  });
  if (!s.ok()) {
    log::Error(texts.save_failed, {{"error", s.message()}});
    return WriteError(500, "failed to save password");
  }
  // The generation is published only after the commit succeeds. A failed transaction therefore
  // leaves both the old hash and every old token valid.
  tokens_->SetGeneration(generation);
  log::Info("admin: earlier admin tokens ended", {{"generation", generation}});
  return std::nullopt;
}

void AuthHandler::ClearResetToken() {
  (void)base_.DB.Exec("DELETE FROM settings WHERE key IN (?, ?)",
                      {std::string(kResetTokenKey), std::string(kResetExpiresKey)});
}

// Order of steps: reserve a limiter place, decode the body, read the stored hash, compare against
// the hash or else the configuration password, then mint the token. Only the two wrong-password
// branches commit the attempt.
Response AuthHandler::Login(Request& req) {
  // The device, not the address: its aliases share its attempts.
  const std::string ip = ClientKey(req);
  // The place is reserved at once; only a wrong password keeps it.
  std::chrono::seconds wait{0};
  std::optional<AttemptLimiter::Attempt> attempt = login_limiter_.Begin(ip, &wait);
  if (!attempt) return WriteTooMany("too many login attempts, please try again later", wait);

  std::string password;
  if (!DecodeJSON(req, {JField("password", &password)}).ok()) return WriteError(400, "invalid request body");

  auto hash = GetSetting(base_.DB, kHashKey);
  if (!hash.ok()) {
    log::Error("admin: failed to read password setting", {{"error", hash.status().message()}});
    return WriteError(500, "internal error");
  }
  // A stored hash always wins. The configuration password is consulted only while the hash row is
  // empty.
  if (!hash->empty()) {
    if (!ComparePassword(*hash, password)) {
      attempt->Commit();
      return WriteError(401, "invalid password");
    }
  } else {
    std::string configured;
    {
      ConfigReadLock l(base_.Config);
      configured = base_.Config.admin.password;
    }
    // With no password anywhere, the client is sent to setup. This answer does not commit the
    // attempt, so it uses up no limiter place.
    if (configured.empty()) return WriteJSON(401, json{{"error", kNoPassword}, {"redirect", "/setup"}});
    if (!TokenMatches(password, configured)) {
      attempt->Commit();
      return WriteError(401, "invalid password");
    }
    // A failed store is ignored: the login stands and the configuration
    // password is accepted again next time.
    if (auto h = HashPassword(password); h.ok() && SetSetting(base_.DB, kHashKey, *h, "system").ok()) {
      log::Info("admin: auto-hashed plaintext config password to bcrypt");
    }
    log::Warn("admin: login via plaintext config password — set a proper password via the setup wizard");
  }
  // Clear runs only after a correct password, from either the stored hash or the configuration.
  login_limiter_.Clear(ip);

  auto token = tokens_->Mint();
  if (!token.ok()) {
    log::Error("admin: failed to generate token", {{"error", token.status().message()}});
    return WriteError(500, "failed to generate token");
  }
  log::Info("admin: login successful");
  return WriteJSON(200, json{{"token", *token}});
}

// Order of steps: the limiter, the cloud settings, one POST, decoding the reply, then storing the
// token hash and its expiry as two separate settings writes.
Response AuthHandler::ForgotPassword(Request& req) {
  const std::string ip = ClientKey(req);
  std::optional<AttemptLimiter::Attempt> attempt = reset_limiter_.Begin(ip);
  if (!attempt) return WriteError(429, "Too many reset requests. Please try again later.");
  attempt->Commit();  // every request past the limiter counts, whatever its outcome

  CloudLink link;
  {
    ConfigReadLock l(base_.Config);
    link.url = base_.Config.cloud.cloudUrl;
    link.license_key = base_.Config.cloud.licenseKey;
    link.machine_uuid = base_.Config.cloud.machineUuid;
    link.machine_name = base_.Config.machine.name;
    link.lan_ip = base_.Config.network.lan.ip;
  }
  // This check runs after Commit, so requests from a machine that is not linked still use up the
  // client's three.
  if (link.license_key.empty() || link.url.empty()) return WriteError(400, kCloudNotLinked);

  // ordered_json keeps these keys in the written order in the request body. The reset link is
  // built on the machine's LAN address.
  nlohmann::ordered_json request = {
      {"machine_uuid", link.machine_uuid},
      {"license_key", link.license_key},
      {"reset_base_url", "http://" + link.lan_ip + "/admin/reset-password"},
      {"machine_name", link.machine_name},
  };
  // The POST goes to the cloud URL plus a fixed path, and the whole exchange is bounded by
  // cloud_timeout_.
  auto reply = HttpPostJSON(link.url + "/api/device/forgot-password", jsontext::Write(request), cloud_timeout_);
  if (!reply.ok()) {
    // The status names the URL and the cause; the license key travels only in the body.
    log::Error("admin: forgot-password cloud request failed", {{"error", reply.status().message()}});
    return WriteError(502, "Could not reach Quelvano Cloud. Check your internet connection.");
  }
  // The HTTP status is not looked at: the body says what happened.
  bool ok = false;
  std::string email_hint, token_hash, expires_at, cloud_error;
  // Any failure, whether the text is not JSON or a field fails to decode, becomes one Status and
  // one 502 answer.
  Status parsed = [&]() -> Status {
    auto value = ParseJSONText(reply->body);
    if (!value.ok()) return value.status();
    return DecodeJSONObject(*value,
                            {JField("ok", &ok), JField("email_hint", &email_hint), JField("token_hash", &token_hash),
                             JField("expires_at", &expires_at), JField("error", &cloud_error)});
  }();
  if (!parsed.ok()) {
    log::Error("admin: failed to parse forgot-password response",
               {{"error", parsed.message()}, {"body", reply->body.substr(0, kLoggedBodyBytes)}});
    return WriteError(502, "Invalid response from cloud");
  }
  // The cloud's own error text goes to the client unchanged with a 400, even when that text is
  // empty.
  if (!ok) {
    log::Warn("admin: forgot-password cloud error", {{"error", cloud_error}});
    return WriteError(400, cloud_error);
  }
  // Only the hash of the reset token is stored. ResetPassword compares the mailed token against it
  // with ComparePassword, just as for a password.
  if (Status s = SetSetting(base_.DB, kResetTokenKey, token_hash, "auth"); !s.ok()) {
    log::Error("admin: failed to store reset token", {{"error", s.message()}});
    return WriteError(500, "internal error");
  }
  if (Status s = SetSetting(base_.DB, kResetExpiresKey, expires_at, "auth"); !s.ok()) {
    log::Error("admin: failed to store reset expiry", {{"error", s.message()}});
    return WriteError(500, "internal error");
  }
  log::Info("admin: password reset email sent via cloud", {{"emailHint", email_hint}});
  return WriteJSON(200,
                   json{{"message", "A password reset link has been sent to your email."}, {"email_hint", email_hint}});
}

// Order of checks: body and length, both reset rows present, expiry not passed, token matches.
// Only then is the password stored, after which the rows are deleted.
Response AuthHandler::ResetPassword(Request& req) {
  std::string token, new_password;
  if (!DecodeJSON(req, {JField("token", &token), JField("newPassword", &new_password)}).ok())
    return WriteError(400, "invalid request body");
  if (token.empty() || new_password.empty()) return WriteError(400, "token and new password are required");
  if (PasswordTooShort(new_password)) return WriteError(400, kPasswordTooShort);

  auto stored = GetSetting(base_.DB, kResetTokenKey);
  if (!stored.ok() || stored->empty()) return WriteError(400, kBadResetToken);
  auto expires = GetSetting(base_.DB, kResetExpiresKey);
  if (!expires.ok() || expires->empty()) return WriteError(400, kBadResetToken);

  // An expiry that does not parse counts as expired and clears both rows, just as a past one does.
  std::optional<Time> until = ParseRfc3339(*expires);
  if (!until || clock_.Now() > until->instant) {
    ClearResetToken();
    return WriteError(400, "reset token has expired");
  }

  // Every wrong token gets the same answer. When the fifth one in a row clears the rows, even the
  // correct token is refused afterwards, until a new forgot-password request stores a fresh one.
  if (!ComparePassword(*stored, token)) {
    bool invalidated = false;
    {
      std::lock_guard l(reset_failures_mu_);
      if (++reset_failures_ >= kResetTokenTries) {
        reset_failures_ = 0;
        invalidated = true;
      }
    }
    if (invalidated) {
      ClearResetToken();
      log::Warn("admin: reset token invalidated after 5 failed attempts");
    }
    return WriteError(400, kBadResetToken);
  }
  {
    std::lock_guard l(reset_failures_mu_);
    reset_failures_ = 0;
  }
  if (auto refused =
          StoreNewPassword(new_password, {"admin: failed to hash new password", "admin: failed to save new password"}))
    return *refused;
  // The rows are cleared only after the new password is stored. If the store fails, the same token
  // can be tried again until it expires.
  ClearResetToken();
  log::Info("admin: password reset via email token");
  return WriteSuccess();
}

// Unlike Login, this route has no attempt limiter. It also never stores a hash of the
// configuration password; only the new password is hashed and stored.
Response AuthHandler::ChangePassword(Request& req) {
  std::string current, next;
  if (!DecodeJSON(req, {JField("current", &current), JField("new", &next)}).ok())
    return WriteError(400, "invalid request body");
  if (next.empty()) return WriteError(400, "new password is required");
  if (PasswordTooShort(next)) return WriteError(400, kPasswordTooShort);

  auto hash = GetSetting(base_.DB, kHashKey);
  if (!hash.ok()) {
    // Never fall back to the configuration password on a read error: that
    // would accept the old first-login password for a machine that has a
    // stored one.
    log::Error("admin: failed to read password setting", {{"error", hash.status().message()}});
    return WriteError(500, "internal error");
  }
  bool matches;
  if (!hash->empty()) {
    matches = ComparePassword(*hash, current);
  } else {
    std::string configured;
    {
      ConfigReadLock l(base_.Config);
      configured = base_.Config.admin.password;
    }
    matches = TokenMatches(current, configured);
  }
  // A configuration password is checked with TokenMatches against the raw configured text, the
  // same comparison Login uses.
  if (!matches) return WriteError(401, "current password is incorrect");

  if (auto refused = StoreNewPassword(next, {"admin: failed to hash password", "admin: failed to save password"}))
    return *refused;
  log::Info("admin: password changed");
  return WriteSuccess();
}

namespace {

// These routes are registered on the open sign-in group.
constexpr RouteEntry<AuthHandler> kLoginRoutes[] = {
    {"POST", "/api/admin/login", &AuthHandler::Login},
    {"POST", "/api/admin/forgot-password", &AuthHandler::ForgotPassword},
    {"POST", "/api/admin/reset-password", &AuthHandler::ResetPassword},
};

constexpr RouteEntry<AuthHandler> kPasswordRoutes[] = {
    {"POST", "/settings/password", &AuthHandler::ChangePassword},
};

}  // namespace

// Login and recovery go on the open sign-in router; the password change goes on the admin router
// behind the token.
void AuthHandler::RegisterLoginRoutes(Router& admin_login) { AddRoutes(admin_login, *this, kLoginRoutes); }
void AuthHandler::RegisterAdminRoutes(Router& admin) { AddRoutes(admin, *this, kPasswordRoutes); }

}  // namespace qv
