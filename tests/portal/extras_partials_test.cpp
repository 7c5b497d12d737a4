// The wheel and chat partials parse under the portal's template rules and
// render as hidden sections the scripts reveal, inside any portal page.
#include <gtest/gtest.h>

#include "http/template_set.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

TEST(ExtrasPartialsTest, RenderInsideAPortalPage) {
  test::TempDir dir;
  const std::filesystem::path portal = std::filesystem::path(QV_SOURCE_DIR) / "web" / "templates" / "portal";
  dir.Write("page.html", "<main>{{> wheel}}{{> chat}}</main>");
  for (const char* name : {"wheel.html", "chat.html"}) {
    std::filesystem::copy_file(portal / name, dir.path() / name);
  }
  TemplateSet set = TemplateSet::Load(portal / "base.html", dir.path(), {"page.html", "wheel.html", "chat.html"});
  for (const char* name : {"page.html", "wheel.html", "chat.html"}) EXPECT_EQ(set.LoadError(name), "") << name;
  auto html = set.Render("page.html", {{"PortalName", "Shop"}});
  ASSERT_OK(html.status());
  for (const char* id : {"id=\"qv-wheel\"", "id=\"qv-spin\"", "id=\"qv-chat\"", "id=\"qv-chat-form\""}) {
    EXPECT_NE(html->find(id), std::string::npos) << id;
  }
  EXPECT_EQ(html->find("{{"), std::string::npos);
  EXPECT_EQ(html->find("/static/wheel.js"), std::string::npos) << "the page names its scripts, not the partial";
}

}  // namespace
}  // namespace qv
