// The portal theme over the real server: presets and custom colours as a
// table of requests, uploads at and over their limits and with wrong names,
// deletes that never leave the theme folder, and the served files' headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/portal_data_version.hpp"
#include "portal/tables.hpp"
#include "portal/theme_colors.hpp"
#include "portal/theme_handler.hpp"
#include "support/admin_stack.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One mebibyte, 1048576 bytes; the upload table sizes its files in it, so 3 * kMiB / 2 is 1572864
// bytes, which is accepted as a background, and 3 * kMiB is refused as too large.
constexpr size_t kMiB = 1048576;

// Each test gets a running admin stack with the portal tables, a configuration read from its own
// file, a ThemeHandler writing into the theme folder, and a GET route that serves that folder's
// files under /theme/.
class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder sits inside the service directory and need not exist before the first upload;
    // Files() allows for that.
    dir_ = stack_.svc.dir / "theme";
    // A record of its own file: every change is saved.
    auto loaded = Config::LoadFile(stack_.svc.dir.Write("config.json", "{}"));
    // An ASSERT in SetUp ends the test before any request is made, and the loader's message says
    // why.
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    config_ = std::move(loaded).value();
    // The handler is built on *config_; handler_ is declared after config_, so it is destroyed
    // first.
    handler_ = std::make_unique<ThemeHandler>(*config_, dir_);
    handler_->Register(stack_.admin);
    // The static route and the handler's routes are added before Start, so all of them are in
    // place when the server takes its first request.
    stack_.admin_login.Prefix({"GET"}, "/theme/", ThemeFiles(dir_, "/theme/", 604800));
    stack_.Start();
  }
  // Returns a copy taken under the read lock, so a check never reads the theme while a request is
  // changing it.
  ThemeConfig Theme() {
    ConfigReadLock l(*config_);
    return config_->portal.theme;
  }
  // Builds a one-part multipart/form-data body by hand: the part is named by field, carries data
  // as its bytes, and is followed by the closing boundary. Passing another field name gives a form
  // with no "file" part.
  test::HttpAnswer Upload(const std::string& kind, const std::string& filename, const std::string& data,
                          const std::string& field = "file") {
    const std::string b = "qvBoundary7MA4YWxk";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    return test::HttpRequest(
        stack_.Port(), "POST", "/api/admin/theme/upload/" + kind,
        {{"Authorization", "Bearer " + stack_.Token()}, {"Content-Type", "multipart/form-data; boundary=" + b}}, body);
  }
  // Parses without throwing; when the body is not an object with "error", the raw body is
  // returned, so a failed comparison shows what the server sent.
  static std::string Error(const test::HttpAnswer& a) {
    auto j = json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : a.body;
  }
  // Sorted names of everything in the theme folder, so comparisons don't depend on directory
  // order, and any leftover file, a temporary one included, makes them fail.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    if (!fs::exists(dir_)) return names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::AdminStack stack_{test::WithTables({AddPortalTables})};
  fs::path dir_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<ThemeHandler> handler_;
};

TEST_F(ThemeTest, PresetsAndCustomColours) {
  {
    // Starting values that the first case must keep (the image) and clear (the title).
    ConfigWriteLock l(*config_);
    config_->portal.theme.backgroundImage = "background.png";
    config_->portal.theme.coinScreenTitle = "Old title";
  }
  struct Case {
    std::string body;
    int status;
    json want;  // keys of the answer, or {"error": text}
  } cases[] = {
      // A preset replaces the colours, keeps the image, clears absent texts.
      {R"({"template":"ocean-breeze","accent":"#000000"})",
       200,
       {{"template", "ocean-breeze"},
        {"accent", "#0ea5e9"},
        {"border", "#1f2d3d"},
        {"backgroundImage", "background.png"},
        {"coinScreenTitle", ""}}},
      {R"({"template":"sunset"})", 400, {{"error", "unknown template: sunset"}}},
      {R"({"template":"custom","accent":"#12345"})", 400, {{"error", "invalid hex color for accent: #12345"}}},
      {R"({"template":"custom","border":"red"})", 400, {{"error", "invalid hex color for border: red"}}},
      {R"({"accent":"#ABCDEF","coinScreenTitle":"Drop coins","coinScreenSubtitle":"1 peso = 10 min"})",
       200,
       {{"template", "custom"},
        {"accent", "#ABCDEF"},
        {"accentHover", ""},
        {"border", ""},
        {"coinScreenTitle", "Drop coins"},
        {"coinScreenSubtitle", "1 peso = 10 min"},
        {"backgroundImage", "background.png"}}},
      {"not json", 400, {{"error", "invalid request body"}}},
  };
  // The cases run in order against one theme, each starting from what the one before left: the
  // fifth still sees the "background.png" kept by the first, and the refusals in between must not
  // disturb it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const ThemeConfig before = Theme();
    // A successful save must raise the process-wide portal data version above this value.
    const uint64_t version = PortalDataVersion::Process().Current();
    auto a = stack_.Admin("PUT", "/api/admin/theme", c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    json got = json::parse(a.body);
    // Only the listed keys are compared; other keys in the answer may hold anything.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << k;
    if (c.status == 200) {
      EXPECT_GT(PortalDataVersion::Process().Current(), version);
      // A GET afterwards answers with exactly the theme the PUT returned.
      EXPECT_EQ(json::parse(stack_.Admin("GET", "/api/admin/theme").body), got);
    } else {
      // The comparison goes through ThemeJSON, so a refusal that touched any field fails here.
      EXPECT_EQ(ThemeJSON(Theme()), ThemeJSON(before)) << "a refusal changed the theme";
    }
  }
}

TEST_F(ThemeTest, TemplateListInFixedOrder) {
  auto a = stack_.Admin("GET", "/api/admin/theme/templates");
  ASSERT_EQ(a.status, 200);
  json list = json::parse(a.body);
  std::vector<std::string> names;
  for (auto& t : list) {
    names.push_back(t["name"]);
    // Each preset's colours name the preset itself as their template and carry no hold music.
    EXPECT_EQ(t["colors"]["template"], t["name"]);
    EXPECT_EQ(t["colors"]["holdMusic"], "");
    // Every preset carries the same 13 keys.
    EXPECT_EQ(t["colors"].size(), 13u);
  }
  // The route lists the presets in this fixed order, not sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"default", "neon-arcade", "midnight-fire", "emerald-zone", "ocean-breeze",
                                             "royal-purple", "stealth-dark"}));
  // The stored accent of "default"; the PortalColors test below expects ResolvePortalColors to
  // turn it into "#6164ec".
  EXPECT_EQ(list[0]["colors"]["accent"], "#6366f1");
}

// 14.5 MiB of uploads through the server onto disk: 2.4 s alone on a busy
// 4-core machine, 6 to 8.6 s as one of 16 copies at once, and past 20 s in
// one copy of 16 when the machine's load average was 50.
QV_TEST_TIME_LIMIT(ThemeTest, UploadsAtAndOverTheirLimits, 40);

TEST_F(ThemeTest, UploadsAtAndOverTheirLimits) {
  struct Case {
    std::string kind, filename;
    size_t bytes;
    int status;
    std::string want;  // stored name, or the error
  } cases[] = {
      {"background", "Photo.JPG", kMiB * 3 / 2, 200, "background.jpg"},
      {"background", "a.b.webp", 10, 200, "background.webp"},
      {"background", "photo.gif", 10, 400, "only jpg, png, and webp files are allowed"},
      {"background", "photo", 10, 400, "only jpg, png, and webp files are allowed"},
      {"background", "dir.png/photo", 10, 400, "only jpg, png, and webp files are allowed"},
      {"background", "big.png", 3 * kMiB, 400, "file too large (max 2MB)"},
      {"music", "song.MP3", 4 * kMiB, 200, "holdmusic.mp3"},
      {"music", "song.flac", 10, 400, "only mp3, ogg, and wav files are allowed"},
      {"music", "long.ogg", 6 * kMiB, 400, "file too large (max 5MB)"},
  };
  // Each case is a fresh upload. The accepted ones show that the stored name is lowercased and
  // keeps only the last extension: "Photo.JPG" becomes background.jpg, "a.b.webp" becomes
  // background.webp, and "song.MP3" becomes holdmusic.mp3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.filename + " " + std::to_string(c.bytes));
    const std::string data(c.bytes, 'x');
    auto a = Upload(c.kind, c.filename, data);
    ASSERT_EQ(a.status, c.status) << a.body;
    // A refusal is checked by its message alone, and nothing is read from disk for it.
    if (c.status != 200) {
      EXPECT_EQ(Error(a), c.want);
      continue;
    }
    json got = json::parse(a.body);
    EXPECT_EQ(got["filename"], c.want);
    EXPECT_EQ(got["url"], "/theme/" + c.want);
    // The stored file must be exactly as long as what was sent, for example 1572864 bytes for the
    // first case.
    std::ifstream in(dir_ / c.want, std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored.size(), c.bytes);
  }
  // The last upload of each kind names the file; earlier ones stay on disk,
  // no temporary file is left behind.
  EXPECT_EQ(Theme().backgroundImage, "background.webp");
  EXPECT_EQ(Theme().holdMusic, "holdmusic.mp3");
  // Only one music file is present because the two refused music uploads wrote nothing.
  EXPECT_EQ(Files(), (std::vector<std::string>{"background.jpg", "background.webp", "holdmusic.mp3"}));
}

TEST_F(ThemeTest, UploadRefusesBodiesThatAreNotAFileForm) {
  // Each says what is wrong with the body, not that it is too large.
  auto plain = stack_.Admin("POST", "/api/admin/theme/upload/background", R"({"file":"x"})");
  // A JSON body sent to the upload route is a 400 that describes the form the route wants.
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(Error(plain),
            "the upload must be a multipart form with the file in the field \"file\" "
            "(request Content-Type isn't multipart/form-data)");
  auto music = stack_.Admin("POST", "/api/admin/theme/upload/music", R"({"file":"x"})");
  EXPECT_EQ(music.status, 400);
  // rfind(prefix, 0) == 0 checks that the message starts with prefix; the music route gives the
  // same opening.
  EXPECT_EQ(Error(music).rfind("the upload must be a multipart form", 0), 0u) << Error(music);
  // A multipart body cut off inside the first part's headers, with no closing boundary, so the
  // form parser itself fails.
  auto cut = test::HttpRequest(
      stack_.Port(), "POST", "/api/admin/theme/upload/background",
      {{"Authorization", "Bearer " + stack_.Token()}, {"Content-Type", "multipart/form-data; boundary=b"}},
      "--b\r\nContent-Disposition: form-data");
  EXPECT_EQ(cut.status, 400);
  // The message starts with the handler's sentence, and the parser's own text follows "multipart:
  // ".
  EXPECT_EQ(Error(cut).rfind("the upload is not a readable multipart form (multipart: ", 0), 0u) << Error(cut);
  // A well-formed form whose only part is named "image" instead of "file".
  auto other = Upload("background", "a.png", "data", "image");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(Error(other), "no file provided");
  // None of these four requests set a background image.
  EXPECT_EQ(Theme().backgroundImage, "");
}

TEST_F(ThemeTest, DeleteRemovesOnlyTheThemesOwnFiles) {
  // Two real uploads put background.png and holdmusic.wav in the folder and set both names in the
  // theme.
  ASSERT_EQ(Upload("background", "x.png", "png").status, 200);
  ASSERT_EQ(Upload("music", "x.wav", "wav").status, 200);
  // A name edited into the configuration by hand is cleared, never followed.
  const fs::path outside = stack_.svc.dir / "precious.txt";
  { std::ofstream(outside) << "keep"; }
  {
    ConfigWriteLock l(*config_);
    // holdMusic now names a file outside the theme folder instead of the uploaded holdmusic.wav.
    config_->portal.theme.holdMusic = "../precious.txt";
  }
  struct Case {
    const char* path;
    std::vector<std::string> left;
  } cases[] = {
      {"/api/admin/theme/delete/background", {"holdmusic.wav"}},
      {"/api/admin/theme/delete/background", {"holdmusic.wav"}},  // nothing set: nothing removed
      {"/api/admin/theme/delete/music", {"holdmusic.wav"}},
  };
  // The deletes run in order, and left is the folder's content after each one. Deleting music
  // clears the hand-edited name without following it, and holdmusic.wav stays because the theme no
  // longer names it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = stack_.Admin("DELETE", c.path);
    EXPECT_EQ(a.status, 200);
    // Success is reported with the string "true", not a JSON boolean.
    EXPECT_EQ(json::parse(a.body), json({{"success", "true"}}));
    EXPECT_EQ(Files(), c.left);
  }
  // The file beside the theme folder survives every delete.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(Theme().backgroundImage, "");
  EXPECT_EQ(Theme().holdMusic, "");
}

TEST_F(ThemeTest, ServedFilesCarryTheirTypeAndNoSniffing) {
  // The "PNG" is HTML text with a script; it must still be served as image/png with nosniff, so a
  // browser does not treat it as a page.
  ASSERT_EQ(Upload("background", "x.png", "<html><script>alert(1)</script>").status, 200);
  ASSERT_EQ(Upload("music", "x.ogg", "OggS").status, 200);
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/theme/background.png", 200, "image/png"},
      {"/theme/holdmusic.ogg", 200, "audio/ogg"},
  };
  for (const auto& c : cases) {
    // Fetched with no Authorization header.
    auto a = test::HttpRequest(stack_.Port(), "GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << c.path;
  }
}

TEST_F(ThemeTest, ParallelUploadsOfOneKindLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  // One slot per thread, so the threads never write the same element.
  std::vector<int> status(6);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back(
        [&, i] { status[i] = Upload("background", "p.png", std::string(200000, char('a' + i))).status; });
  for (auto& t : threads) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  std::ifstream in(dir_ / "background.png", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(stored.size(), 200000u);
  // A single letter throughout means the stored file is one upload whole, with no bytes from
  // another.
  EXPECT_EQ(stored.find_first_not_of(stored[0]), std::string::npos) << "two uploads mixed in one file";
  // No temporary file from the other five uploads remains.
  EXPECT_EQ(Files(), (std::vector<std::string>{"background.png"}));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Every preset, and custom colours at the extremes, come out readable: text
// 4.5:1 on the card and the page, button text 4.5:1 on the accent (and its
// hover), control borders 3:1.
TEST(PortalColors, EveryThemeReadsAtAAContrast) {
  // Every preset plus two hand-made themes go through the same checks.
  std::vector<ThemeConfig> themes;
  for (const auto& t : ThemeTemplateList()) themes.push_back(t.colors);
  // Near-white everywhere: text #eeeeee on a #ffffff page cannot reach 4.5:1 as given, so the
  // resolved colours must differ from these.
  ThemeConfig light;
  light.accent = "#ffff00";
  light.accentHover = "#ffffff";
  light.background = "#ffffff";
  light.backgroundCard = "#f0f0f0";
  light.text = "#eeeeee";
  light.textMuted = "#dddddd";
  light.textHeading = "#ffffff";
  light.border = "#fafafa";
  themes.push_back(light);
  // Greys close to one another; the fields not set keep ThemeConfig's defaults.
  ThemeConfig mid;
  mid.accent = "#777777";
  mid.background = "#808080";
  mid.backgroundCard = "#767676";
  mid.text = "#888888";
  themes.push_back(mid);
  for (const auto& t : themes) {
    SCOPED_TRACE(t.templateName + " " + t.accent);
    // Contrast is measured on the resolved colours, not on the ThemeConfig fields.
    PortalColors c = ResolvePortalColors(t);
    EXPECT_GE(ContrastRatio(c.on_accent, c.accent), 4.5);
    EXPECT_GE(ContrastRatio(c.on_accent, c.accent_hover), 4.5);
    // Text, muted text and headings each need 4.5:1 against both the card and the page.
    for (const std::string* fg : {&c.text, &c.muted, &c.heading}) {
      EXPECT_GE(ContrastRatio(*fg, c.card), 4.5) << *fg;
      EXPECT_GE(ContrastRatio(*fg, c.background), 4.5) << *fg;
    }
    // Control borders need only 3:1, against the card and the page alike.
    EXPECT_GE(ContrastRatio(c.control_border, c.card), 3.0);
    EXPECT_GE(ContrastRatio(c.control_border, c.background), 3.0);
  }
  // A colour that already reads is left as the operator chose it.
  PortalColors ocean = ResolvePortalColors(FindThemeTemplate("ocean-breeze")->colors);
  EXPECT_EQ(ocean.text, "#d4e3f7");
  // The preset stores "#6366f1" as the accent of "default", so resolution changed that colour.
  EXPECT_EQ(ResolvePortalColors(FindThemeTemplate("default")->colors).accent, "#6164ec");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Every change reaches the configuration file, which a restart reads back.
TEST(ThemeFile, ChangesAreSavedWithTheConfiguration) {
  test::TempDir dir;
  // portal.title is set so the test can show that the save keeps keys the theme does not own.
  auto cfg = Config::LoadFile(dir.Write("quelvano.json", R"({"portal": {"title": "Shop"}})"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  Config& config = **cfg;
  // The handler is registered on a plain router group with no login, so requests here carry no
  // token.
  ThemeHandler handler(config, dir / "theme");
  test::LoopbackServer server;
  handler.Register(server.router().Group("/api/admin"));
  ASSERT_TRUE(server.Start().ok());
  auto put = test::HttpRequest(server.Port(), "PUT", "/api/admin/theme", {{"Content-Type", "application/json"}},
                               R"({"template":"royal-purple","coinScreenTitle":"Hulog na"})");
  ASSERT_EQ(put.status, 200) << put.body;
  // A short boundary, and the part below has no Content-Type header of its own.
  const std::string b = "qvB";
  auto up = test::HttpRequest(
      server.Port(), "POST", "/api/admin/theme/upload/music", {{"Content-Type", "multipart/form-data; boundary=" + b}},
      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ogg\"\r\n\r\nOggS\r\n--" + b +
          "--\r\n");
  ASSERT_EQ(up.status, 200) << up.body;
  // A second Config read from the same path shows what a restart would load.
  auto again = Config::LoadFile(config.path());
  ASSERT_TRUE(again.ok());
  const ThemeConfig& t = (*again)->portal.theme;
  EXPECT_EQ(t.templateName, "royal-purple");
  // The accent comes from the royal-purple preset, not from the request.
  EXPECT_EQ(t.accent, "#8b5cf6");
  EXPECT_EQ(t.coinScreenTitle, "Hulog na");
  // The upload's stored name was saved along with the PUT's changes.
  EXPECT_EQ(t.holdMusic, "holdmusic.ogg");
  EXPECT_EQ((*again)->portal.title, "Shop");
}

// The configuration file cannot be written: 500 with a sentence, and the
// portal keeps the theme that is on disk (a restart would show no other).
TEST(ThemeFile, AFailedSaveIsSaidAndChangesNothing) {
  test::TempDir dir;
  // The title "Old" is what must survive the failed save.
  auto cfg = Config::LoadFile(dir.Write("quelvano.json", R"({"portal": {"theme": {"coinScreenTitle": "Old"}}})"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  Config& config = **cfg;
  ThemeHandler handler(config, dir / "theme");
  test::LoopbackServer server;
  handler.Register(server.router().Group("/api/admin"));
  ASSERT_TRUE(server.Start().ok());
  // The file's bytes before the failing request, kept for comparison afterwards.
  const std::string stored = test::ReadFile(config.path());
  // A directory now sits where the temporary file config.path() + ".tmp" would be created, so
  // opening it for writing fails.
  std::filesystem::create_directories(config.path() + ".tmp/x");  // the file cannot be written
  auto put = test::HttpRequest(server.Port(), "PUT", "/api/admin/theme", {{"Content-Type", "application/json"}},
                               R"({"template":"royal-purple","coinScreenTitle":"New"})");
  EXPECT_EQ(put.status, 500) << put.body;
  const std::string error = nlohmann::json::parse(put.body, nullptr, false).value("error", "");
  // The message starts with the handler's sentence and the write error, and it also says that
  // nothing was changed.
  EXPECT_EQ(error.rfind("The theme could not be saved (write temp config: open ", 0), 0u) << error;
  EXPECT_NE(error.find("nothing was changed"), std::string::npos) << error;
  auto get = test::HttpRequest(server.Port(), "GET", "/api/admin/theme");
  // The handler still answers with the old title.
  EXPECT_EQ(nlohmann::json::parse(get.body, nullptr, false).value("coinScreenTitle", ""), "Old") << get.body;
  // The configuration file is byte for byte as it was.
  EXPECT_EQ(test::ReadFile(config.path()), stored);
  {
    ConfigReadLock l(config);
    // The title is unchanged in memory too, checked under the read lock.
    EXPECT_EQ(config.portal.theme.coinScreenTitle, "Old");
  }
  // Once the directory is gone the same PUT succeeds, so the failure left nothing behind that
  // blocks a later save.
  std::filesystem::remove_all(config.path() + ".tmp");
  EXPECT_EQ(test::HttpRequest(server.Port(), "PUT", "/api/admin/theme", {{"Content-Type", "application/json"}},
                              R"({"template":"royal-purple","coinScreenTitle":"New"})")
                .status,
            200);
}

}  // namespace
}  // namespace qv
