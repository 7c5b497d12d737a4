// The over-the-air updater; see updater.hpp.
#include "admin/maintenance/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "admin/maintenance/archive_extractor.hpp"
#include "core/exec.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/broadcaster.hpp"
#include "http/http_client.hpp"
#include "http/json_helpers.hpp"

namespace qv {

// ---- the manifest ------------------------------------------------------------

namespace {

// The members of an object-valued map ("releases", "bundles").
Status ForEachMember(const json& v, const char* what,
                     const std::function<Status(const std::string&, const json&)>& fn) {
  // A missing member (null) counts as an empty map, so a manifest without "releases" or a release
  // without "bundles" decodes to nothing instead of failing. Any other non-object names its JSON
  // type in the error.
  if (v.is_null()) return Status();
  if (!v.is_object()) return Status::Error(std::string("json: cannot unmarshal ") + v.type_name() + " into " + what);
  for (const auto& [k, item] : v.items()) {
    // The first member whose callback fails stops the walk, and its status is returned unchanged.
    if (Status s = fn(k, item); !s.ok()) return s;
  }
  return Status();
}

}  // namespace

// The decoded manifest: releases keyed by version text, each mapping a board name to its update
// file, or to an empty optional when that board's entry has no "update" object.
struct Updater::Manifest {
  struct UpdateFileInfo {
    std::string url, sha256;
    int64_t size = 0;
  };
  struct UpdateRelease {
    std::string changelog, min_version;
    std::map<std::string, std::optional<UpdateFileInfo>> bundles;  // board -> its "update"
  };
  std::string latest;
  std::map<std::string, UpdateRelease> releases;
};

// The reply is capped at 1 MiB (1 << 20), and the stop token lets the destructor abort the
// request. Any answer other than 200 fails before the body is parsed.
Result<Updater::Manifest> Updater::FetchManifest() {
  HttpCall call;
  call.url = opts_.manifest_url;
  call.connect_timeout = opts_.connect_timeout;
  call.timeout = opts_.manifest_timeout;
  call.max_reply = 1u << 20;
  call.cancelled = [this] { return cancel_.StopRequested(); };
  auto reply = HttpDo(call);
  if (!reply.ok()) return reply.status().Wrap("failed to fetch manifest");
  if (reply->status != 200) return Status::Error("manifest returned " + std::to_string(reply->status));
  auto parsed = ParseJSONText(reply->body);
  if (!parsed.ok()) return parsed.status().Wrap("invalid manifest");
  Manifest m;
  using UpdateRelease = Manifest::UpdateRelease;
  using UpdateFileInfo = Manifest::UpdateFileInfo;
  json releases;
  Status s = DecodeJSONObject(*parsed, {JField("latest", &m.latest), JField("releases", &releases)});
  if (s.ok()) {
    s = ForEachMember(releases, "releases", [&](const std::string& version, const json& rj) {
      UpdateRelease rel;
      std::string date;
      json bundles;
      // The release's "date" is read into a local and dropped; "changelog", "minVersion" and
      // "bundles" are kept.
      if (Status d = DecodeJSONObject(rj, {JField("date", &date), JField("changelog", &rel.changelog),
                                           JField("minVersion", &rel.min_version), JField("bundles", &bundles)});
          !d.ok())
        return d;
      Status b = ForEachMember(bundles, "bundles", [&](const std::string& board, const json& bj) {
        json update, image;
        // "image" is decoded next to "update" but goes nowhere.
        if (Status d = DecodeJSONObject(bj, {JField("update", &update), JField("image", &image)}); !d.ok()) return d;
        std::optional<UpdateFileInfo> file;
        if (!update.is_null()) {
          UpdateFileInfo f;
          if (Status d = DecodeJSONObject(
                  update, {JField("url", &f.url), JField("sha256", &f.sha256), JField("size", &f.size)});
              !d.ok())
            return d;
          file = std::move(f);
        }
        // A board listed without "update" is still recorded, as an empty optional. CheckUpdate and
        // InstallUpdate both treat that as no bundle for the board.
        rel.bundles[board] = std::move(file);
        return Status();
      });
      if (!b.ok()) return b;
      m.releases[version] = std::move(rel);
      return Status();
    });
  }
  // Errors from any depth, a non-object "releases" included, come out as "invalid manifest: ...".
  if (!s.ok()) return s.Wrap("invalid manifest");
  return m;
}

// ---- versions and detection ----------------------------------------------------

std::array<int64_t, 3> ParseVersion(std::string_view text) {
  std::array<int64_t, 3> v{0, 0, 0};
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    std::string_view part = text.substr(0, dot);
    if (size_t dash = part.find('-'); dash != std::string_view::npos) part = part.substr(0, dash);
    int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      if (n > (INT64_MAX - 9) / 10) break;  // saturate rather than overflow
      n = n * 10 + (c - '0');
    }
    v[i] = n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

bool IsNewer(std::string_view candidate, std::string_view current) {
  // An empty or "dev" current version counts as older than anything, so such a build always sees
  // the latest release as newer.
  if (current.empty() || current == "dev") return true;
  auto a = ParseVersion(candidate), b = ParseVersion(current);
  // Compares major, then minor, then patch, and equal triples are not newer. Example: "1.6.0"
  // against "1.5.9" first differs at the minor part, and 6 > 5, so the result is true.
  for (size_t i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

std::string DetectBoardName(const BoardPaths& paths) {
  auto board = DetectBoard(paths);
  if (!board.ok()) {
    log::Warn("updater: board detection failed, using unknown", {{"error", board.status().message()}});
    return "unknown";
  }
  // Only these three SoC names map to bundle keys. Any other detected SoC gives "unknown", just as
  // a failed detection does.
  if (board->SoC == "BCM") return "rpi";
  if (board->SoC == "H618") return "orangepizero3";
  if (board->SoC == "H3") return "orangepione";
  return "unknown";
}

std::string DetectOSVersion(const std::string& release_file) {
  int fd = ::open(release_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 16)) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::string release;
  for (const auto& line : Lines(text)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.substr(0, eq) != "DISTRIB_RELEASE") continue;
    // Quotes of either kind are trimmed from both ends of the value.
    release = std::string(Trim(std::string_view(line).substr(eq + 1), "'\""));  // a later line wins
  }
  // Empty when the file is missing or has no DISTRIB_RELEASE line, so the caller gets "" and not a
  // bare prefix.
  return release.empty() ? "" : "Quelvano OS " + release;
}

Status CopyFile(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Status::Error("open " + source + ": " + std::strerror(errno));
  // The lambda streams the source into the replacement file in 64 KiB chunks and retries reads cut
  // short by EINTR. It returns 0 at end of file; otherwise it returns the errno of the failed read
  // or write.
  FileWrite w = ReplaceFileWith(destination, 0755, [in](int out) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (int e = WriteAll(out, std::string_view(buf, static_cast<size_t>(n))); e != 0) return e;
    }
  });
  ::close(in);
  // The source descriptor was already closed above, so it is released on both outcomes.
  if (!w.replaced()) return Status::Error("copy " + source + " to " + destination + ": " + std::strerror(w.error));
  return Status();
}

// ---- JSON forms ----------------------------------------------------------------

nlohmann::ordered_json UpdateInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["available"] = available;
  j["currentVersion"] = current_version;
  // Only "available" and "currentVersion" are always present. The rest are left out when empty or
  // zero, so a failed fetch shows just those two plus "error".
  if (!latest_version.empty()) j["latestVersion"] = latest_version;
  if (!version.empty()) j["version"] = version;
  if (!changelog.empty()) j["changelog"] = changelog;
  if (bundle_size != 0) j["bundleSize"] = bundle_size;
  if (size != 0) j["size"] = size;
  if (!error.empty()) j["error"] = error;
  return j;
}

nlohmann::ordered_json UpdateProgress::ToJson() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["stage"] = stage;
  j["percent"] = percent;
  j["message"] = message;
  if (!error.empty()) j["error"] = error;
  return j;
}

// ---- the updater -----------------------------------------------------------------

namespace {

// Lower-case hex, high nibble first: a 32-byte SHA-256 digest becomes 64 characters. These are
// compared as exact text with the manifest's sha256, so an upper-case value there would not match.
std::string Hex(const unsigned char* p, unsigned n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

// The downloaded bundle, removed whatever happens.
struct TempBundle {
  std::string path;
  int fd = -1;
  // Runs on every return from InstallUpdate once the file exists. It closes the descriptor if it
  // is still open and unlinks the file, so no bundle is left in the temporary folder.
  ~TempBundle() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Updater::Updater(UpdaterOptions opts) : opts_(std::move(opts)) {}

Updater::~Updater() {
  // The stop is requested first so that the cancelled callback of an in-flight HttpDo sees it and
  // ends the download. Stop then waits for the install task before the members it uses are
  // destroyed.
  cancel_.RequestStop();
  tasks_.Stop();
}

UpdateProgress Updater::Progress() const {
  std::lock_guard l(mu_);
  return progress_;
}

bool Updater::Busy() const {
  std::lock_guard l(mu_);
  return busy_;
}

// Status and stage carry the same text. The progress is stored under the lock and broadcast after
// the lock is released, so readers of Progress never wait on the feed.
void Updater::SetStage(const char* stage, double percent, std::string message) {
  UpdateProgress p;
  p.status = p.stage = stage;
  p.percent = percent;
  p.message = std::move(message);
  {
    std::lock_guard l(mu_);
    progress_ = p;
  }
  if (opts_.events != nullptr) opts_.events->BroadcastToAdmin("update:progress", json(p.ToJson()));
}

// Records the failure as the "error" stage with percent 0, publishes and logs it like a stage, and
// returns it as a Status. Each failing step of InstallUpdate is therefore one return Fail(...).
Status Updater::Fail(std::string text) {
  UpdateProgress p;
  p.status = p.stage = "error";
  p.message = p.error = text;
  {
    std::lock_guard l(mu_);
    progress_ = p;
  }
  if (opts_.events != nullptr) opts_.events->BroadcastToAdmin("update:progress", json(p.ToJson()));
  log::Error("updater: " + text);
  return Status::Error(std::move(text));
}

UpdateInfo Updater::CheckUpdate() {
  UpdateInfo info;
  info.current_version = opts_.current_version;
  auto m = FetchManifest();
  if (!m.ok()) {
    info.error = m.status().message();
    return info;
  }
  info.latest_version = info.version = m->latest;
  // When nothing newer exists, the result still carries the latest version, with available false
  // and no error.
  if (!IsNewer(m->latest, opts_.current_version)) return info;
  auto rel = m->releases.find(m->latest);
  if (rel == m->releases.end()) {
    info.error = "release " + m->latest + " not found in manifest";
    return info;
  }
  // A release may require a minimum installed version. With current 1.4.0 and minVersion 1.5.0,
  // IsNewer is true and the check refuses; with current equal to minVersion it goes on.
  if (!rel->second.min_version.empty() && IsNewer(rel->second.min_version, opts_.current_version)) {
    info.error =
        "requires v" + rel->second.min_version + " or later (you have v" + opts_.current_version + "); please reflash";
    return info;
  }
  // The board comes from the options, so a board detected as "unknown" only finds a bundle listed
  // under that very key.
  auto bundle = rel->second.bundles.find(opts_.board);
  if (bundle == rel->second.bundles.end() || !bundle->second) {
    info.error = "no update bundle for board " + opts_.board + " in release " + m->latest;
    return info;
  }
  info.available = true;
  info.changelog = rel->second.changelog;
  info.bundle_size = info.size = bundle->second->size;
  return info;
}

void Updater::StartInstall(std::string version) {
  // Failures are only logged here. The Conflict of a busy updater shows only in this log; the
  // other failures also appear in the progress through Fail.
  tasks_.Start([this, version = std::move(version)](const StopToken&) {
    if (Status s = InstallUpdate(version); !s.ok())
      log::Error("update: install failed", {{"version", version}, {"error", s.message()}});
  });
}

Status Updater::InstallUpdate(const std::string& version) {
  {
    std::lock_guard l(mu_);
    // A second install while one runs is refused with Conflict before any stage is set, so the
    // progress of the running install is left as it is.
    if (busy_) return Status::Conflict("update already in progress");
    busy_ = true;
  }
  // Clears busy_ in its destructor, so every return below, each Fail included, frees the updater
  // for the next install.
  struct Release {
    Updater* u;
    ~Release() {
      std::lock_guard l(u->mu_);
      u->busy_ = false;
    }
  } release{this};

  SetStage("checking", 0, "Fetching manifest...");
  auto m = FetchManifest();
  // An answer other than 200 fails here too ("manifest returned N"): an
  // error page is never read as a manifest.
  if (!m.ok()) return Fail(m.status().message());
  // Unlike CheckUpdate, this makes no version comparison or minVersion check. Any version listed
  // in the manifest with a bundle for this board is installed.
  auto rel = m->releases.find(version);
  if (rel == m->releases.end()) return Fail("version " + version + " not found in manifest");
  auto bundle = rel->second.bundles.find(opts_.board);
  if (bundle == rel->second.bundles.end() || !bundle->second) return Fail("no update bundle for board " + opts_.board);
  const Manifest::UpdateFileInfo file = *bundle->second;

  SetStage("downloading", 10, "Downloading update...");
  // The manifest's url is relative and is joined to storage_base with a slash.
  const std::string url = opts_.storage_base + "/" + file.url;
  log::Info("updater: downloading", {{"url", url}, {"size", file.size}});
  TempBundle tmp;
  {
    std::string dir = opts_.temp_dir;
    if (dir.empty()) {
      const char* t = std::getenv("TMPDIR");
      dir = (t != nullptr && *t != '\0') ? t : "/tmp";
    }
    // mkstemps replaces the six X's and keeps the last 7 characters, ".tar.gz", as the suffix. The
    // name is copied into a writable buffer because mkstemps changes it in place.
    std::string tmpl = dir + "/quelvano-update-XXXXXX.tar.gz";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    tmp.fd = ::mkstemps(name.data(), 7);
    if (tmp.fd < 0) return Fail(std::string("create temp file: ") + std::strerror(errno));
    tmp.path = name.data();
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail("download write failed: digest");
  int write_error = 0;
  uint64_t written = 0;
  HttpCall call;
  call.url = url;
  call.connect_timeout = opts_.connect_timeout;
  // Zero here, where the manifest has a whole-call limit. A stalled download is ended by the
  // low-speed pair instead, and max_bundle bounds its size.
  call.timeout = std::chrono::milliseconds(0);
  call.low_speed_bytes = opts_.low_speed_bytes;
  call.low_speed_time = opts_.low_speed_time;
  call.max_reply = opts_.max_bundle;
  call.cancelled = [this] { return cancel_.StopRequested(); };
  call.on_body = [&](std::string_view piece) {
    // Digest what was written, so the checksum covers exactly the file.
    if (int e = WriteAll(tmp.fd, piece); e != 0) {
      // Keeping the errno and returning false stops the transfer from the body callback.
      write_error = e;
      return false;
    }
    EVP_DigestUpdate(md.get(), piece.data(), piece.size());
    written += piece.size();
    return true;
  };
  auto reply = HttpDo(call);
  // Checked before the reply, so when on_body stopped the transfer, the local write errno is what
  // gets reported.
  if (write_error != 0) return Fail(std::string("download write failed: ") + std::strerror(write_error));
  if (!reply.ok()) return Fail("download failed: " + reply.status().message());
  if (reply->status != 200) return Fail("download returned " + std::to_string(reply->status));
  // The file is synced and closed before hashing and extraction, and Extract reopens it by path.
  if (::fsync(tmp.fd) != 0 || ::close(tmp.fd) != 0) {
    tmp.fd = -1;
    return Fail(std::string("download write failed: ") + std::strerror(errno));
  }
  // Marked closed so that the TempBundle destructor only unlinks the file.
  tmp.fd = -1;
  log::Info("updater: downloaded", {{"bytes", written}});

  SetStage("verifying", 50, "Verifying checksum...");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string got = Hex(digest, len);
  // The manifest's sha256 must match exactly. On a mismatch nothing is extracted, and the
  // temporary file is removed on return.
  if (got != file.sha256) return Fail("checksum mismatch: expected " + file.sha256 + ", got " + got);
  log::Info("updater: checksum verified");

  SetStage("installing", 60, "Installing update...");
  if (Status s = Extract(tmp.path); !s.ok()) return Fail("extract failed: " + s.message());

  SetStage("restarting", 90, "Restarting service...");
  if (Status s = RestartService(); !s.ok()) return Fail("restart failed: " + s.message());

  SetStage("done", 100, "Updated to v" + version);
  log::Info("updater: update complete", {{"version", version}});
  return Status();
}

Status Updater::Extract(const std::string& bundle) {
  ExtractOptions x;
  x.install_dir = opts_.install_dir;
  x.skip_manifest = true;
  x.max_unpacked = opts_.max_unpacked;
  x.max_entries = opts_.max_entries;
  x.messages.traversal = "updater: skipping path traversal";
  x.messages.create_failed = "updater: create file failed";
  x.messages.write_failed = "updater: write failed";
  x.messages.level = LogLevel::kError;
  ArchiveExtractor extractor(std::move(x));
  const ArchiveInput input{{}, bundle};
  // extractor.Check runs before the backup and the extraction, so a bundle it rejects leaves the
  // program and quelvano.prev untouched. A kNotGzip failure is wrapped as "gzip open", and any
  // other as "tar read".
  if (Status s = extractor.Check(input); !s.ok()) return s.Wrap(s.Is(kNotGzip) ? "gzip open" : "tar read");
  const std::string program = opts_.install_dir + "/quelvano";
  struct stat st {};
  // The current program is copied, not moved, to quelvano.prev, so the running service keeps its
  // file. A failed copy only warns, and the install goes on.
  if (::stat(program.c_str(), &st) == 0) {
    if (Status s = CopyFile(program, opts_.install_dir + "/quelvano.prev"); !s.ok())
      log::Warn("updater: failed to backup binary", {{"error", s.message()}});
  }
  auto files = extractor.Extract(input);
  if (!files.ok()) return files.status().Wrap("tar read");
  log::Info("updater: extracted", {{"files", *files}});
  return Status();
}

Status Updater::RestartService() {
  // Without a configured runner the restart goes through UnlimitedRunner, which sets no time
  // limit.
  CommandRunner& run = opts_.runner != nullptr ? *opts_.runner : UnlimitedRunner();
  struct stat st {};
  if (::stat(opts_.service_init.c_str(), &st) == 0) return run.Run(opts_.service_init, {"restart"}).status();
  return run.Run("systemctl", {"--no-block", "restart", "quelvano"}).status();
}

Status Updater::Rollback() {
  const std::string prev = opts_.install_dir + "/quelvano.prev";
  struct stat st {};
  if (::stat(prev.c_str(), &st) != 0) return Status::NotFound("no previous version to rollback to");
  // rename moves quelvano.prev over the program in one step, so the backup is consumed. A second
  // rollback without a new install finds nothing and returns NotFound.
  if (::rename(prev.c_str(), (opts_.install_dir + "/quelvano").c_str()) != 0)
    return Status::Error(std::string("rollback rename: ") + std::strerror(errno));
  return RestartService();
}

}  // namespace qv
