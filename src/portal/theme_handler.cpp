// The portal theme: presets, colours, uploads and the theme file tree; see
// theme_handler.hpp.
#include "portal/theme_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/portal_data_version.hpp"
#include "core/text.hpp"
#include "core/units.hpp"
#include "http/forms.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

namespace qv {

namespace {

// The colour order is accent, accentHover, background, backgroundCard, text, textMuted,
// textHeading, border, the same order as kKeys in UpdateTheme; templateName is set so that
// ThemeJSON reports the preset's name.
ThemeTemplate Preset(const char* name, const char* label, const char* description, std::array<const char*, 8> c) {
  ThemeTemplate t{name, label, description, {}};
  t.colors.templateName = name;
  t.colors.accent = c[0];
  t.colors.accentHover = c[1];
  t.colors.background = c[2];
  t.colors.backgroundCard = c[3];
  t.colors.text = c[4];
  t.colors.textMuted = c[5];
  t.colors.textHeading = c[6];
  t.colors.border = c[7];
  return t;
}

// Bumps the process-wide portal data version after a saved theme change; every caller does this
// after releasing the config lock.
void ThemeChanged() { PortalDataVersion::Process().Bump(); }

// The configuration file could not be written: the portal keeps the theme it
// had (the record was put back), and the operator is told so.
Response ThemeNotSaved(const Status& s) { return WriteError(s, Config::NotSavedSentence("The theme", s)); }

}  // namespace

// Built once and never changed, so the pointers FindThemeTemplate returns stay valid for the whole
// program. ResolvePortalColors dereferences the "default" entry without a null check, so that
// preset must stay in the list.
const std::vector<ThemeTemplate>& ThemeTemplateList() {
  static const std::vector<ThemeTemplate> kList = {
      Preset("default", "Default", "Clean indigo dark theme",
             {"#6366f1", "#4f46e5", "#09090b", "#0f0f12", "#e4e4e7", "#a1a1aa", "#fafafa", "#27272a"}),
      Preset("neon-arcade", "Neon Arcade", "Cyberpunk pink glow",
             {"#f72585", "#b5179e", "#0a0a0f", "#12121a", "#e0d4f7", "#9b8ec4", "#f8f0ff", "#2a1f3d"}),
      Preset("midnight-fire", "Midnight Fire", "Warm dark with orange accent",
             {"#f97316", "#ea580c", "#0c0a09", "#1c1917", "#e7e5e4", "#a8a29e", "#fafaf9", "#292524"}),
      Preset("emerald-zone", "Emerald Zone", "Nature green theme",
             {"#10b981", "#059669", "#0a0f0c", "#0f1a14", "#d4e7de", "#8eac9b", "#f0faf5", "#1f3d2a"}),
      Preset("ocean-breeze", "Ocean Breeze", "Cool sky blue theme",
             {"#0ea5e9", "#0284c7", "#090b0f", "#0f1319", "#d4e3f7", "#8ea8c4", "#f0f7ff", "#1f2d3d"}),
      Preset("royal-purple", "Royal Purple", "Premium violet theme",
             {"#8b5cf6", "#7c3aed", "#0b090f", "#141019", "#ddd4f7", "#a08ec4", "#f5f0ff", "#2d1f3d"}),
      Preset("stealth-dark", "Stealth Dark", "Minimal gray theme",
             {"#71717a", "#52525b", "#09090b", "#18181b", "#d4d4d8", "#a1a1aa", "#fafafa", "#27272a"}),
  };
  return kList;
}

// A linear scan of the seven presets; "custom" and any unknown name give nullptr.
const ThemeTemplate* FindThemeTemplate(std::string_view name) {
  for (const auto& t : ThemeTemplateList())
    if (t.name == name) return &t;
  return nullptr;
}

// Needs exactly "#" and six hex digits of either case: "#FFaa00" passes, but "#fff" and "fff0000"
// do not. theme_colors' Parse depends on this check before it reads the digits.
bool IsHexColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// ordered_json keeps the keys in this order in the answer; the colour keys are the same names
// UpdateTheme reads.
nlohmann::ordered_json ThemeJSON(const ThemeConfig& t) {
  return {{"template", t.templateName},
          {"accent", t.accent},
          {"accentHover", t.accentHover},
          {"background", t.background},
          {"backgroundCard", t.backgroundCard},
          {"text", t.text},
          {"textMuted", t.textMuted},
          {"textHeading", t.textHeading},
          {"border", t.border},
          {"coinScreenTitle", t.coinScreenTitle},
          {"coinScreenSubtitle", t.coinScreenSubtitle},
          {"backgroundImage", t.backgroundImage},
          {"holdMusic", t.holdMusic}};
}

// The result of MakeDirs is ignored, so a directory that cannot be made shows up later, when the
// file replacement fails.
void EnsureThemeDir(const std::filesystem::path& dir) { (void)MakeDirs(dir.string(), 0755); }

Handler ThemeFiles(std::filesystem::path dir, std::string prefix, int max_age) {
  Handler inner = CachedDirHandler(std::move(dir), std::move(prefix), max_age);
  // The inner handler is captured by value, so the returned handler does not depend on this
  // function's locals; nosniff stops browsers from guessing a type for uploaded files.
  return [inner](Request& req) {
    Response r = inner(req);
    r.headers.Set("X-Content-Type-Options", "nosniff");
    return r;
  };
}

// ---- routes -----------------------------------------------------------------

Response ThemeHandler::GetTheme(Request&) {
  // A copy taken under the read lock, so the JSON is built after the lock is released.
  ThemeConfig t;
  {
    ConfigReadLock l(config_);
    t = config_.portal.theme;
  }
  return WriteOrderedJSON(200, ThemeJSON(t));
}

Response ThemeHandler::UpdateTheme(Request& req) {
  std::string tmpl, title, subtitle;
  std::array<std::string, 8> colors;
  static constexpr std::array<const char*, 8> kKeys = {"accent", "accentHover", "background",  "backgroundCard",
                                                       "text",   "textMuted",   "textHeading", "border"};
  if (Status s =
          DecodeJSON(req, {JField("template", &tmpl), JField(kKeys[0], &colors[0]), JField(kKeys[1], &colors[1]),
                           JField(kKeys[2], &colors[2]), JField(kKeys[3], &colors[3]), JField(kKeys[4], &colors[4]),
                           JField(kKeys[5], &colors[5]), JField(kKeys[6], &colors[6]), JField(kKeys[7], &colors[7]),
                           JField("coinScreenTitle", &title), JField("coinScreenSubtitle", &subtitle)});
      !s.ok())
    return WriteError(400, "invalid request body");

  // An empty template and "custom" are treated alike: colours come from the request, and an empty
  // colour is allowed, which ResolvePortalColors replaces with the default preset's.
  const bool custom = tmpl.empty() || tmpl == "custom";
  const ThemeTemplate* preset = nullptr;
  if (!custom) {
    preset = FindThemeTemplate(tmpl);
    if (preset == nullptr) return WriteError(400, "unknown template: " + tmpl);
  } else {
    // Colours are checked before the write lock is taken, so a bad request never touches the
    // configuration.
    for (size_t i = 0; i < colors.size(); ++i)
      if (!colors[i].empty() && !IsHexColor(colors[i]))
        return WriteError(400, std::string("invalid hex color for ") + kKeys[i] + ": " + colors[i]);
  }

  nlohmann::ordered_json answer;
  {
    ConfigWriteLock l(config_);
    // The snapshot is taken before any change, so SaveOrRevertLocked can put the old theme back if
    // the file cannot be written.
    const Config::Snapshot before = config_.SnapshotLocked();
    ThemeConfig& t = config_.portal.theme;
    // For a preset, any colours sent in the request are ignored.
    ThemeConfig next = custom ? ThemeConfig{} : preset->colors;
    if (custom) {
      next.templateName = "custom";
      next.accent = colors[0];
      next.accentHover = colors[1];
      next.background = colors[2];
      next.backgroundCard = colors[3];
      next.text = colors[4];
      next.textMuted = colors[5];
      next.textHeading = colors[6];
      next.border = colors[7];
    }
    // The titles always come from the request, so leaving them out clears them.
    next.coinScreenTitle = title;
    next.coinScreenSubtitle = subtitle;
    // The background image and hold music are carried over, because only Upload and Remove change
    // them.
    next.backgroundImage = t.backgroundImage;
    next.holdMusic = t.holdMusic;
    t = std::move(next);
    if (Status s = config_.SaveOrRevertLocked(before); !s.ok()) return ThemeNotSaved(s);
    // Built while the lock is still held, so the answer shows exactly what was saved.
    answer = ThemeJSON(t);
  }
  ThemeChanged();
  return WriteOrderedJSON(200, answer);
}

Response ThemeHandler::ListThemeTemplates(Request&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : ThemeTemplateList())
    list.push_back(
        {{"name", t.name}, {"label", t.label}, {"description", t.description}, {"colors", ThemeJSON(t.colors)}});
  return WriteOrderedJSON(200, list);
}

// The stored file name is stem plus extension; field points at the ThemeConfig member that Upload
// sets and Remove clears.
struct ThemeHandler::Kind {
  const char* stem;  // stored name without extension
  std::vector<std::string_view> extensions;
  const char* too_large;
  const char* wrong_type;
  std::string ThemeConfig::*field;
};

namespace {

// The size limits in these messages match the byte limits of the upload routes in kThemeRoutes.
const ThemeHandler::Kind kBackgroundKind{"background",
                                         {".jpg", ".jpeg", ".png", ".webp"},
                                         "file too large (max 2MB)",
                                         "only jpg, png, and webp files are allowed",
                                         &ThemeConfig::backgroundImage};
const ThemeHandler::Kind kMusicKind{"holdmusic",
                                    {".mp3", ".ogg", ".wav"},
                                    "file too large (max 5MB)",
                                    "only mp3, ogg, and wav files are allowed",
                                    &ThemeConfig::holdMusic};

// The uploaded name's extension: from its last "." to the end when no "/"
// follows that dot, lower-cased; "" otherwise.
std::string UploadExtension(std::string_view filename) {
  // "Photo.JPG" gives ".jpg"; "a.b/c" and "noext" give "".
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || filename.find('/', dot) != std::string_view::npos) return "";
  return ToLower(filename.substr(dot));
}

// The match is exact, so an extension must already be lower-cased, as UploadExtension does.
bool KindAllows(const ThemeHandler::Kind& k, std::string_view ext) {
  for (auto e : k.extensions)
    if (ext == e) return true;
  return false;
}

// Copies length bytes at offset of the file at path into fd, block by
// block; 0 or the errno of the step that failed (EIO for a file shorter
// than it was).
int CopyFileSpan(const std::string& path, uint64_t offset, uint64_t length, int fd) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::vector<char> block(64 * 1024);
  int err = 0;
  while (length > 0 && err == 0) {
    // Each read asks for at most one 64 KiB block.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), length));
    // pread reads at an explicit offset, so no seek is needed and the descriptor's own position is
    // never used.
    ssize_t n = ::pread(in, block.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes before length is used up means the file ended early, which is reported as
    // EIO.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    // A failed write sets err, which ends the loop at the next check.
    err = WriteAll(fd, std::string_view(block.data(), static_cast<size_t>(n)));
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  ::close(in);
  return err;
}

}  // namespace

Response ThemeHandler::Upload(Request& req, const Kind& kind) {
  // The server keeps the upload in a file; the image or song is copied from
  // there, never held in memory.
  if (req.body_too_large) return WriteError(400, kind.too_large);
  // Anything else that is not a file form is told as what it is.
  auto boundary = MultipartBoundary(req.Header("Content-Type"));
  if (!boundary.ok()) {
    return WriteError(400, "the upload must be a multipart form with the file in the field \"file\" (" +
                               boundary.status().message() + ")");
  }
  // An empty body_file means no upload file was kept for this request, so there is nothing to
  // search for a part.
  if (req.body_file.empty()) return WriteError(400, "no file provided");
  auto file = FindFilePart(req.body_file, *boundary, "file");
  if (!file.ok()) {
    // A missing "file" part and a malformed form are the client's fault (400); any other failure
    // to read the upload is the server's (500).
    if (file.status().Is(Code::kNotFound)) return WriteError(400, "no file provided");
    if (file.status().Is(Code::kInvalid))
      return WriteError(400, "the upload is not a readable multipart form (" + file.status().message() + ")");
    log::Warn("theme: upload not readable", {{"error", file.status().message()}});
    return WriteError(500, "failed to read the upload");
  }
  const std::string ext = UploadExtension(file->filename);
  // For example, a ".gif" sent as a background is refused before anything is written.
  if (!KindAllows(kind, ext)) return WriteError(400, kind.wrong_type);

  // The name is fixed from the stem, so "background.png" replaces an earlier "background.png",
  // while a "background.jpg" is a separate file.
  const std::string stored = kind.stem + ext;
  FileWrite w;
  {
    // files_mu_ keeps two uploads from writing the theme directory at the same time.
    std::lock_guard files(files_mu_);
    EnsureThemeDir(dir_);
    w = ReplaceFileWith((dir_ / stored).string(), 0644,
                        [&](int fd) { return CopyFileSpan(req.body_file, file->offset, file->length, fd); });
  }
  // On failure the configuration is left as it was, so it never names a file that was not stored.
  if (!w.replaced()) {
    log::Warn("theme: failed to store upload", {{"file", stored}, {"error", std::generic_category().message(w.error)}});
    return WriteError(500, w.failed == FileStep::kOpen ? "failed to save file" : "failed to write file");
  }
  {
    ConfigWriteLock l(config_);
    const Config::Snapshot before = config_.SnapshotLocked();
    // Writes through the Kind's member pointer, either backgroundImage or holdMusic.
    config_.portal.theme.*kind.field = stored;
    if (Status s = config_.SaveOrRevertLocked(before); !s.ok()) return ThemeNotSaved(s);
  }
  ThemeChanged();
  return WriteJSON(200, {{"filename", stored}, {"url", "/theme/" + stored}});
}

// The configuration is cleared and saved first; if the save fails, the file stays too, so the
// configuration and the disk still agree.
Response ThemeHandler::Remove(const Kind& kind) {
  std::string old;
  {
    ConfigWriteLock l(config_);
    const Config::Snapshot before = config_.SnapshotLocked();
    old = config_.portal.theme.*kind.field;
    config_.portal.theme.*kind.field = "";
    if (Status s = config_.SaveOrRevertLocked(before); !s.ok()) return ThemeNotSaved(s);
  }
  ThemeChanged();
  // Only a name this handler could have stored is removed: the configuration
  // file may have been edited by hand ("../config/quelvano.json").
  if (old.starts_with(kind.stem) &&
      KindAllows(kind, std::string_view(old).substr(std::string_view(kind.stem).size()))) {
    std::error_code ec;
    // The error_code overload does not throw, so an already missing file is ignored.
    std::filesystem::remove(dir_ / old, ec);
  } else if (!old.empty()) {
    log::Warn("theme: configured file name not removed", {{"file", old}});
  }
  return WriteJSON(200, {{"success", "true"}});
}

void RemoveThemeLeftovers(const std::filesystem::path& dir) {
  // Removes names such as "background.webp.tmp", one for every stem and extension pair.
  for (const ThemeHandler::Kind* kind : {&kBackgroundKind, &kMusicKind}) {
    for (std::string_view ext : kind->extensions) {
      std::error_code ec;
      const std::filesystem::path tmp = dir / (kind->stem + std::string(ext) + ".tmp");
      if (std::filesystem::remove(tmp, ec))
        log::Info("theme: removed the temporary file of an interrupted upload", {{"file", tmp.string()}});
    }
  }
}

// Thin wrappers that bind each route to its Kind.
Response ThemeHandler::UploadThemeBackground(Request& req) { return Upload(req, kBackgroundKind); }
Response ThemeHandler::UploadThemeMusic(Request& req) { return Upload(req, kMusicKind); }
Response ThemeHandler::DeleteThemeBackground(Request&) { return Remove(kBackgroundKind); }
Response ThemeHandler::DeleteThemeMusic(Request&) { return Remove(kMusicKind); }

namespace {

// The upload routes carry byte limits that match the Kind messages; Upload reads the request body
// from req.body_file.
constexpr RouteEntry<ThemeHandler> kThemeRoutes[] = {
    {"GET", "/theme", &ThemeHandler::GetTheme},
    {"PUT", "/theme", &ThemeHandler::UpdateTheme},
    {"GET", "/theme/templates", &ThemeHandler::ListThemeTemplates},
    {"POST", "/theme/upload/background", &ThemeHandler::UploadThemeBackground, 2 * kBytesPerMiB,
     RouteEntry<ThemeHandler>::kPool, RouteEntry<ThemeHandler>::kFile},
    {"POST", "/theme/upload/music", &ThemeHandler::UploadThemeMusic, 5 * kBytesPerMiB, RouteEntry<ThemeHandler>::kPool,
     RouteEntry<ThemeHandler>::kFile},
    {"DELETE", "/theme/delete/background", &ThemeHandler::DeleteThemeBackground},
    {"DELETE", "/theme/delete/music", &ThemeHandler::DeleteThemeMusic},
};

}  // namespace

// The theme routes are registered on the router passed in, named admin.
void ThemeHandler::Register(Router& admin) { AddRoutes(admin, *this, kThemeRoutes); }

}  // namespace qv
