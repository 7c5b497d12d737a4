// The page templates: the shipped files render with sample data and escape
// it; broken pages fail alone and at load time.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http/template_set.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

const std::string kHostile = "<script>alert('x')</script>&\"";
const std::string kEscaped = "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&amp;&quot;";

TEST(Templates, ShippedPortalFilesLoadAndEscape) {
  TemplateSet set = LoadPortalTemplates(QV_SOURCE_DIR);
  for (const char* page : {"landing.html", "status.html", "error.html"}) EXPECT_EQ(set.LoadError(page), "") << page;
  auto html = set.Render("error.html", {{"PortalName", kHostile}, {"Message", kHostile}});
  ASSERT_OK(html);
  EXPECT_EQ(html->rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(html->find("<title>" + kEscaped + "</title>"), std::string::npos);
  EXPECT_NE(html->find("<p>" + kEscaped + "</p>"), std::string::npos);
  EXPECT_EQ(html->find(kHostile), std::string::npos);
}

TEST(Templates, ShippedSetupPageRendersInsideBase) {
  TemplateSet set = LoadSetupTemplates(QV_SOURCE_DIR);
  ASSERT_EQ(set.LoadError("setup.html"), "");
  nlohmann::json config = {{"machine", {{"name", kHostile}, {"timezone", "Asia/Manila"}}},
                           {"network", {{"lan", {{"ip", "10.0.0.1"}}}, {"hotspot", {{"channel", 6}}}}}};
  auto html =
      set.Render("setup.html", {{"Config", config}, {"PortalName", "Quelvano Setup"}, {"Theme", {{"accent", "#fff"}}}});
  ASSERT_OK(html);
  EXPECT_NE(html->find("<title>Quelvano Setup</title>"), std::string::npos);
  EXPECT_NE(html->find("name=\"lanIp\" value=\"10.0.0.1\""), std::string::npos);
  EXPECT_NE(html->find("value=\"6\""), std::string::npos);
  EXPECT_NE(html->find("value=\"" + kEscaped + "\""), std::string::npos);
  EXPECT_EQ(html->find(kHostile), std::string::npos);
}

TEST(Templates, BrokenPagesFailAloneAtLoad) {
  test::TempDir dir;
  dir.Write("base.html", "<html><title>{{PortalName}}</title>{{> content}}</html>");
  dir.Write("good.html", "<p>{{Name}}</p>{{#Items}}<i>{{.}}</i>{{/Items}}");
  dir.Write("unclosed.html", "{{#Items}}<i>");
  dir.Write("raw.html", "<p>{{{Name}}}</p>");
  dir.Write("amp.html", "<p>{{&Name}}</p>");
  dir.Write("script.html", "<script>var n = '{{Name}}';</script>");
  dir.Write("style.html", "<STYLE>body{color:{{Color}}}</STYLE>");
  dir.Write("attr.html", "<div data-name=\"{{Name}}\"></div><script src=\"/static/x.js\"></script>");
  TemplateSet set = TemplateSet::LoadDir(dir / "base.html", dir.path());
  struct Case {
    std::string page;
    bool ok;
  } cases[] = {{"good.html", true},    {"unclosed.html", false}, {"raw.html", false}, {"amp.html", false},
               {"script.html", false}, {"style.html", false},    {"attr.html", true}, {"missing.html", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(set.LoadError(c.page).empty(), c.ok) << c.page << ": " << set.LoadError(c.page);
    EXPECT_EQ(set.Render(c.page, {{"Name", "n"}}).ok(), c.ok) << c.page;
  }
  auto good = set.Render("good.html", {{"PortalName", "P"}, {"Name", "<b>"}, {"Items", {1, 2.5, "x"}}});
  ASSERT_OK(good);
  EXPECT_EQ(*good, "<html><title>P</title><p>&lt;b&gt;</p><i>1</i><i>2.5</i><i>x</i></html>");
  EXPECT_EQ(
      set.Render("attr.html", {{"Name", "\"><x"}}).value(),
      "<html><title></title><div data-name=\"&quot;&gt;&lt;x\"></div><script src=\"/static/x.js\"></script></html>");

  // A broken base fails every page of its set.
  test::TempDir bad;
  bad.Write("base.html", "{{#open}}");
  bad.Write("page.html", "ok");
  TemplateSet broken = TemplateSet::LoadDir(bad / "base.html", bad.path());
  EXPECT_FALSE(broken.Render("page.html", {}).ok());
}

// Pages composed of other pages render as the engine composes partials:
// whitespace-only section lines dropped across file boundaries, nested
// pages, unknown partials empty, and a data key named like a page (at any
// depth on the section stack) taking the place of that page.
TEST(Templates, PartialsComposeLikeTheEngine) {
  test::TempDir dir;
  dir.Write("base.html", "<title>{{PortalName}}</title>\n{{> content}}\n<footer>{{> foot}}</footer>");
  dir.Write("page.html",
            "<ul>\n  {{#Items}}\n  <li>{{Name}}</li>\n  {{/Items}}\n</ul>\n"
            "{{#Box}}[{{> item}}]{{/Box}}{{> nowhere}}");
  dir.Write("item.html", "<b>{{Name}}</b>");
  dir.Write("foot.html", "{{#Items}}{{> item}}{{/Items}}");
  dir.Write("delim.html", "{{=<% %>=}}<p><%Name%></p>{{Name}}");
  TemplateSet set = TemplateSet::LoadDir(dir / "base.html", dir.path());
  nlohmann::json items = {{{"Name", "a&"}}, {{"Name", "b"}}};
  struct Case {
    std::string page;
    nlohmann::json data;
    std::string want;
  } cases[] = {
      {"page.html",
       {{"PortalName", "P"}, {"Items", items}, {"Box", {{"Name", "x"}}}},
       "<title>P</title>\n<ul>\n  <li>a&amp;</li>\n  <li>b</li>\n</ul>\n[<b>x</b>]\n"
       "<footer><b>a&amp;</b><b>b</b></footer>"},
      // "item" inside Box is found before the page of that name; false renders nothing.
      {"page.html",
       {{"PortalName", "P"}, {"Items", nlohmann::json::array()}, {"Box", {{"item", false}}}},
       "<title>P</title>\n<ul>\n  \n</ul>\n[]\n<footer></footer>"},
      {"page.html",
       {{"Items", nlohmann::json::array()}, {"Box", {{"Name", "x"}}}},
       "<title></title>\n<ul>\n  \n</ul>\n[<b>x</b>]\n<footer></footer>"},
      // The same data under a key no section opens changes nothing.
      {"page.html",
       {{"PortalName", "P"}, {"Items", items}, {"Box", {{"Name", "x"}}}, {"Unused", {{"item", false}}}},
       "<title>P</title>\n<ul>\n  <li>a&amp;</li>\n  <li>b</li>\n</ul>\n[<b>x</b>]\n"
       "<footer><b>a&amp;</b><b>b</b></footer>"},
      // A delimiter change stays inside its own file.
      {"delim.html", {{"Name", "<n>"}}, "<title></title>\n<p>&lt;n&gt;</p>{{Name}}\n<footer></footer>"},
  };
  for (const auto& c : cases) {
    auto html = set.Render(c.page, c.data);
    ASSERT_OK(html) << c.page << ": ";
    EXPECT_EQ(*html, c.want) << c.data.dump();
  }
}

// Renders of one set from many threads at once each give the page a
// single render gives; the shipped landing page with all its sections on.
TEST(Templates, ConcurrentRendersMatchASingleRender) {
  TemplateSet set = LoadPortalTemplates(QV_SOURCE_DIR);
  nlohmann::json rate = {{"AmountPesos", 5}, {"DurationMins", 30}, {"DataLimitMB", 100}, {"PromoLabel", kHostile}};
  nlohmann::json data = {{"PortalName", kHostile},   {"MAC", "AA:BB:CC:DD:EE:01"},   {"TimeRates", {rate, rate}},
                         {"DataRates", {rate}},      {"FreeTimeAvailable", true},    {"FreeTimeMinutes", 5},
                         {"Announcement", kHostile}, {"Theme", {{"Accent", "#123"}}}};
  auto want = set.Render("landing.html", data);
  ASSERT_OK(want);
  EXPECT_EQ(want->find(kHostile), std::string::npos);
  // Data naming a page forces the engine's own composition; the output is the same.
  nlohmann::json shadowed = data;
  shadowed["Unused"] = {{"content", false}, {"status", false}};
  EXPECT_EQ(set.Render("landing.html", shadowed).value(), *want);

  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto got = set.Render(i % 2 ? "landing.html" : "error.html", i % 2 ? data : nlohmann::json{{"Message", "m"}});
        if (i % 2 && (!got.ok() || *got != *want)) ++mismatches[t];
        if (i % 2 == 0 && (!got.ok() || got->find("<p>m</p>") == std::string::npos)) ++mismatches[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace qv
