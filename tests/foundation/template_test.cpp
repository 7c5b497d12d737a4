// The page templates: the shipped files render with sample data and escape
// it; broken pages fail alone and at load time.
#include <gtest/gtest.h>

#include "foundation/templates.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

// Holds every character an HTML escaper must replace: angle brackets, single quote, ampersand and
// double quote.
const std::string kHostile = "<script>alert('x')</script>&\"";
// kHostile with each of those characters replaced by its entity; tests look for this form and also
// require that kHostile itself never appears, so one unescaped character fails them.
const std::string kEscaped = "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&amp;&quot;";

TEST(Templates, ShippedPortalFilesLoadAndEscape) {
  // The templates are read from the source tree, so this checks the files that ship, not test
  // copies.
  TemplateSet set = LoadPortalTemplates(QV_SOURCE_DIR);
  // An empty LoadError means the page parsed; checking each page by name shows which one broke.
  for (const char* page : {"landing.html", "status.html", "error.html"})
    EXPECT_EQ(set.LoadError(page), "") << page;
  // Both values are hostile so that escaping is checked in the title and in the body text alike.
  auto html = set.Render("error.html", {{"PortalName", kHostile}, {"Message", kHostile}});
  ASSERT_TRUE(html.ok()) << html.status().message();
  // rfind at position 0 is a prefix test: the page begins with the doctype.
  EXPECT_EQ(html->rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(html->find("<title>" + kEscaped + "</title>"), std::string::npos);
  EXPECT_NE(html->find("<p>" + kEscaped + "</p>"), std::string::npos);
  EXPECT_EQ(html->find(kHostile), std::string::npos);
}

TEST(Templates, ShippedSetupPageRendersInsideBase) {
  TemplateSet set = LoadSetupTemplates(QV_SOURCE_DIR);
  // ASSERT stops here so a page that failed to load is never rendered.
  ASSERT_EQ(set.LoadError("setup.html"), "");
  // The page reads nested fields, e.g. network.lan.ip ends up as the lanIp input's value.
  nlohmann::json config = {{"machine", {{"name", kHostile}, {"timezone", "Asia/Manila"}}},
                           {"network", {{"lan", {{"ip", "10.0.0.1"}}}, {"hotspot", {{"channel", 6}}}}}};
  auto html = set.Render("setup.html", {{"Config", config}, {"PortalName", "Quelvano Setup"}, {"Theme", {{"accent", "#fff"}}}});
  ASSERT_TRUE(html.ok()) << html.status().message();
  EXPECT_NE(html->find("<title>Quelvano Setup</title>"), std::string::npos);
  EXPECT_NE(html->find("name=\"lanIp\" value=\"10.0.0.1\""), std::string::npos);
  // The channel is a JSON number, so this checks that numbers render as plain text.
  EXPECT_NE(html->find("value=\"6\""), std::string::npos);
  // The machine name lands inside a quoted attribute and must still be escaped there.
  EXPECT_NE(html->find("value=\"" + kEscaped + "\""), std::string::npos);
  EXPECT_EQ(html->find(kHostile), std::string::npos);
}

TEST(Templates, BrokenPagesFailAloneAtLoad) {
  test::TempDir dir;
  // The base pulls each page in through the content partial.
  dir.Write("base.html", "<html><title>{{PortalName}}</title>{{> content}}</html>");
  dir.Write("good.html", "<p>{{Name}}</p>{{#Items}}<i>{{.}}</i>{{/Items}}");
  // Each of these five pages should fail: an unclosed section, raw output through triple braces or
  // an ampersand tag, and a variable inside a script block or a style block (with the tag in upper
  // case).
  dir.Write("unclosed.html", "{{#Items}}<i>");
  dir.Write("raw.html", "<p>{{{Name}}}</p>");
  dir.Write("amp.html", "<p>{{&Name}}</p>");
  dir.Write("script.html", "<script>var n = '{{Name}}';</script>");
  dir.Write("style.html", "<STYLE>body{color:{{Color}}}</STYLE>");
  // Escaped variables in attributes are accepted, and so is a script element that holds no
  // variable.
  dir.Write("attr.html", "<div data-name=\"{{Name}}\"></div><script src=\"/static/x.js\"></script>");
  // Load errors are kept per page, so the bad pages here leave good.html and attr.html usable.
  TemplateSet set = TemplateSet::LoadDir(dir / "base.html", dir.path());
  struct Case {
    std::string page;
    bool ok;
  } cases[] = {{"good.html", true},    {"unclosed.html", false}, {"raw.html", false}, {"amp.html", false},
               {"script.html", false}, {"style.html", false},    {"attr.html", true}, {"missing.html", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(set.LoadError(c.page).empty(), c.ok) << c.page << ": " << set.LoadError(c.page);
    // A page that failed to load also fails every Render, with no need to look at LoadError first.
    EXPECT_EQ(set.Render(c.page, {{"Name", "n"}}).ok(), c.ok) << c.page;
  }
  // Items mixes an integer, a double and a string; they render as 1, 2.5 and x.
  auto good = set.Render("good.html", {{"PortalName", "P"}, {"Name", "<b>"}, {"Items", {1, 2.5, "x"}}});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "<html><title>P</title><p>&lt;b&gt;</p><i>1</i><i>2.5</i><i>x</i></html>");
  // No PortalName is given, so the title is empty; the quote and brackets in Name come out as
  // entities inside the attribute.
  EXPECT_EQ(set.Render("attr.html", {{"Name", "\"><x"}}).value(),
            "<html><title></title><div data-name=\"&quot;&gt;&lt;x\"></div><script src=\"/static/x.js\"></script></html>");

  // A broken base fails every page of its set.
  test::TempDir bad;
  // An unclosed section in the base breaks every page rendered through it.
  bad.Write("base.html", "{{#open}}");
  bad.Write("page.html", "ok");
  TemplateSet broken = TemplateSet::LoadDir(bad / "base.html", bad.path());
  // page.html itself is valid, yet it fails because its base did not load.
  EXPECT_FALSE(broken.Render("page.html", {}).ok());
}

}  // namespace
}  // namespace qv
