// The portal theme: seven built-in colour presets or eight custom colours,
// the coin screen's two texts, a background image and hold music. The theme
// is the configuration's portal.theme; the two files live in the theme
// folder, served under "/theme/" by ThemeFiles.
//
// Routes (ThemeHandler), on the admin group behind the token:
//   GET    /theme                    200 the theme
//   PUT    /theme                    a preset name (its colours replace the
//                                    body's) or "custom"/"" with eight
//                                    "#rrggbb" colours ("" clears one); the
//                                    coin-screen texts always from the body;
//                                    200 the theme; 400 "invalid request
//                                    body", "unknown template: <name>",
//                                    "invalid hex color for <key>: <value>"
//   GET    /theme/templates          200 the seven presets in table order
//   POST   /theme/upload/background  multipart "file", at most 2 MiB,
//                                    .jpg .jpeg .png .webp -> background.<ext>
//   POST   /theme/upload/music       multipart "file", at most 5 MiB,
//                                    .mp3 .ogg .wav -> holdmusic.<ext>
//                                    200 {"filename","url"}; 400 "file too
//                                    large (max 2MB|5MB)" (also for a body
//                                    that is not a readable multipart form),
//                                    "no file provided", "only jpg, png, and
//                                    webp files are allowed" / "only mp3,
//                                    ogg, and wav files are allowed"; 500
//                                    "failed to save file", "failed to write
//                                    file"
//   DELETE /theme/delete/background  200 {"success":"true"} always
//   DELETE /theme/delete/music
//
// Files: the server keeps the upload's body in a file; its file part is
// copied from there (never held in memory) to a temporary file in the theme
// folder and
// renamed over the stored name, so the portal never serves half a file and
// a failed upload leaves the old file. A delete removes only a file named
// "background"/"holdmusic" with one of its kind's extensions, whatever the
// configuration holds. Locks: the configuration's write lock is held across
// each change and its save, never while a file is written, and is released
// before the answer leaves. Every change bumps the portal data version.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "store/config.hpp"

namespace qv {

class Router;

struct ThemeTemplate {
  std::string name, label, description;
  ThemeConfig colors;  // template = name, the eight colours, the rest ""
};

// The presets in their fixed order.
const std::vector<ThemeTemplate>& ThemeTemplateList();
// The preset of that name, or null.
const ThemeTemplate* FindThemeTemplate(std::string_view name);

// "#" and exactly six hexadecimal digits, either case.
bool IsHexColor(std::string_view s);

// The theme as its JSON object, keys in configuration order.
nlohmann::ordered_json ThemeJSON(const ThemeConfig& t);

// Creates the theme folder with its parents (0755); errors are ignored.
void EnsureThemeDir(const std::filesystem::path& dir);
// At start-up: removes the temporary files of uploads a power cut stopped
// ("background.<ext>.tmp", "holdmusic.<ext>.tmp"); any other file stays.
void RemoveThemeLeftovers(const std::filesystem::path& dir);

// The "/theme/" file tree: the folder's files with their type from the
// extension alone and "X-Content-Type-Options: nosniff".
Handler ThemeFiles(std::filesystem::path dir, std::string prefix, int max_age);

class ThemeHandler {
 public:
  ThemeHandler(Config& config, std::filesystem::path theme_dir) : config_(config), dir_(std::move(theme_dir)) {}

  void Register(Router& admin);

  Response GetTheme(Request& req);
  Response UpdateTheme(Request& req);
  Response ListThemeTemplates(Request& req);
  Response UploadThemeBackground(Request& req);
  Response UploadThemeMusic(Request& req);
  Response DeleteThemeBackground(Request& req);
  Response DeleteThemeMusic(Request& req);

  struct Kind;  // what tells the two files apart (theme_handler.cpp)

 private:
  Response Upload(Request& req, const Kind& kind);
  Response Remove(const Kind& kind);

  Config& config_;
  std::filesystem::path dir_;
  std::mutex files_mu_;  // one upload's file write at a time (they share the temporary name)
};

}  // namespace qv
