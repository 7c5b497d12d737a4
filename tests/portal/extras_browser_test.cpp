// The wheel and chat scripts in headless Chromium against the real routes
// over loopback: the sections appear once their data arrived, the prizes
// and the conversation are shown as text (markup in a name stays text), a
// colour that is not #rrggbb is not applied, and the day's spins are
// counted. Skipped where Chromium is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "admin/chat_handler.hpp"
#include "admin/chat_service.hpp"
#include "core/exec.hpp"
#include "http/middleware.hpp"
#include "http/static_files.hpp"
#include "http/template_set.hpp"
#include "portal/spin_wheel_handler.hpp"
#include "portal/spin_wheel_service.hpp"
#include "portal/tables.hpp"
#include "support/admin_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kBrowserMAC = "AA:BB:CC:00:00:A1";

// One headless Chromium a test, most of it the browser's own start (about 4
// CPU-seconds): 11 to 13 s alone on a busy 4-core machine; 16 copies at once
// share those cores, so the browser gets Scaled(kBrowserLimit) and the test
// a little more.
constexpr std::chrono::seconds kBrowserLimit{150};
QV_SUITE_TIME_LIMIT(ExtrasBrowserTest, 180);

class ExtrasBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no Chromium";
    const std::filesystem::path portal = std::filesystem::path(QV_SOURCE_DIR) / "web" / "templates" / "portal";
    pages_dir_.Write("page.html",
                     "<main id=\"qv-portal\">{{> wheel}}{{> chat}}</main>"
                     "<script src=\"/static/wheel.js\" defer></script><script src=\"/static/chat.js\" defer></script>");
    for (const char* name : {"wheel.html", "chat.html"})
      std::filesystem::copy_file(portal / name, pages_dir_.path() / name);
    pages_ = TemplateSet::Load(portal / "base.html", pages_dir_.path(), {"page.html", "wheel.html", "chat.html"});

    chat_.SetHub(&stack_.svc.broadcaster);
    stack_.base.Chat = &chat_;
    Router& root = stack_.server.router();
    // The browser is the one client, on 127.0.0.1.
    Router& client =
        root.Group("/", {ClientIdentify(false, [](std::string_view) { return std::string(kBrowserMAC); })});
    spin_handler_.RegisterPortalRoutes(client);
    chat_handler_.RegisterPortalRoutes(client);
    client.Get("/page", [this](Request&) {
      auto html = pages_.Render("page.html", {{"PortalName", "Shop"}});
      Response r;
      r.status = html.ok() ? 200 : 500;
      r.headers.Set("Content-Type", "text/html; charset=utf-8");
      r.body = html.ok() ? *html : html.status().message();
      return r;
    });
    root.Prefix({"GET"}, "/static/",
                CachedDirHandler(std::filesystem::path(QV_SOURCE_DIR) / "web" / "static", "/static/", 0));
    stack_.Start();
    ConfigWriteLock l(stack_.svc.config);
    stack_.svc.config.spinWheel.enabled = true;
    stack_.svc.config.spinWheel.dailySpins = 1;
  }
  // The page's DOM once its scripts ran.
  std::string Dom() {
    ProcessRunner runner(test::Scaled(kBrowserLimit));
    auto out = runner.Run(kChromium, {"--headless", "--no-sandbox", "--disable-gpu",
                                      "--user-data-dir=" + profile_.str(), "--virtual-time-budget=4000", "--dump-dom",
                                      "http://127.0.0.1:" + std::to_string(stack_.Port()) + "/page"});
    EXPECT_OK(out.status());
    return out.ok() ? *out : "";
  }
  static std::string OpeningTag(const std::string& dom, const std::string& id) {
    std::smatch m;
    if (std::regex_search(dom, m, std::regex("<section[^>]*id=\"" + id + "\"[^>]*>"))) return m.str();
    return "";
  }

  test::TempDir pages_dir_, profile_;
  TemplateSet pages_;
  test::AdminStack stack_{test::WithTables({AddPortalTables})};
  SpinWheelService spin_{stack_.svc.db(), stack_.svc.config, stack_.svc.clock};
  SpinWheelHandler spin_handler_{spin_};
  ChatService chat_{stack_.svc.db()};
  ChatHandler chat_handler_{stack_.base};
};

TEST_F(ExtrasBrowserTest, WheelAndChatShowTheirDataAsText) {
  stack_.svc.Exec(
      "INSERT INTO spin_wheel_prizes (name, type, value, weight, color, is_active) VALUES "
      "('<b>Big</b> & Win', 'time', 30, 5, '#22c55e', 1), ('Try again', 'nothing', 0, 5, 'red;background:url(x)', 1)");
  ASSERT_TRUE(chat_.SendMessage(kBrowserMAC, "operator", "Welcome <script>alert(1)</script>", std::nullopt).ok());

  const std::string dom = Dom();
  ASSERT_FALSE(dom.empty());
  const std::string wheel = OpeningTag(dom, "qv-wheel"), chat = OpeningTag(dom, "qv-chat");
  ASSERT_FALSE(wheel.empty()) << dom;
  EXPECT_EQ(wheel.find("hidden"), std::string::npos) << wheel;
  EXPECT_EQ(chat.find("hidden"), std::string::npos) << chat;
  EXPECT_NE(dom.find("&lt;b&gt;Big&lt;/b&gt; &amp; Win"), std::string::npos) << "a prize name is text";
  EXPECT_EQ(dom.find("<b>Big</b>"), std::string::npos);
  EXPECT_NE(dom.find("1 spin left today"), std::string::npos);
  EXPECT_NE(dom.find("conic-gradient"), std::string::npos) << "the disc is drawn";
  EXPECT_EQ(dom.find("url(x)"), std::string::npos) << "a colour that is not #rrggbb is not applied";
  EXPECT_NE(dom.find("Operator: </strong>Welcome &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << dom;
}

TEST_F(ExtrasBrowserTest, WithoutPrizesTheWheelStaysHidden) {
  stack_.svc.Exec("DELETE FROM spin_wheel_prizes");
  const std::string dom = Dom();
  const std::string wheel = OpeningTag(dom, "qv-wheel");
  ASSERT_FALSE(wheel.empty()) << dom;
  EXPECT_NE(wheel.find("hidden"), std::string::npos) << wheel;
  EXPECT_EQ(OpeningTag(dom, "qv-chat").find("hidden"), std::string::npos) << "the chat shows an empty conversation";
}

}  // namespace
}  // namespace qv
