// Server-rendered pages: the portal and setup templates, read and checked at
// start-up (mustache, HTML-escaping by default).
//
// Composition scheme. A set has one layout file, "base.html", and pages
// ("landing.html", "status.html", "setup.html", ...). Rendering page P
// renders base.html with the partial "content" bound to P:
//
//   base.html:     <!doctype html><html>...<title>{{PortalName}}</title>
//                  <body>{{> content}}</body></html>
//   landing.html:  <main data-rates="{{RatesJSON}}">{{PortalName}}</main>
//
// Both files see the same data (the page's keys, a JSON object: objects are
// sections with dotted access {{Theme.Accent}}, arrays are lists, false/null
// are falsy, numbers are written as the JSON writer writes them). {{name}} is
// HTML-escaped. Enforced at load time: no unescaped output ({{{name}}} or
// {{&name}}) and no tags inside <script> or <style>; pages pass values
// through data-* attributes that the scripts read. A page may also use the
// other pages of its set as partials by file name without ".html".
// (Engine: kainjow mustache, <kainjow/mustache.hpp>.)
//
// Errors: a page that is missing or does not parse (or whose base does not)
// keeps its error, found at load time; only that page's Render fails
// ("template landing.html: ..."), so a broken page answers 500 alone.
//
// Threads: a set is built (Load, LoadDir or a move) on one thread and is
// read-only afterwards. Render, LoadError and Has are const, take no lock
// and may run on any number of threads at once (each render walks its own
// copy of the parsed page; a page's first render parses it, once, while
// others wait for that). Moving into or destroying a set while another
// thread renders from it is a data race: the owner keeps it in place for as
// long as its handlers serve.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.hpp"

namespace qv {

class TemplateSet {
 public:
  // Reads `base` and every page of `pages` (file names) from their folders.
  // `page_dir` may differ from the base's folder (the setup set uses the
  // portal's base.html). Never fails as a whole; see Errors above.
  static TemplateSet Load(const std::filesystem::path& base_file, const std::filesystem::path& page_dir,
                          const std::vector<std::string>& pages);
  // Every "*.html" of page_dir is a page.
  static TemplateSet LoadDir(const std::filesystem::path& base_file, const std::filesystem::path& page_dir);

  // Renders page (a file name, "landing.html") inside base with data.
  Result<std::string> Render(std::string_view page, const nlohmann::json& data) const;
  // The load error of a page ("" when it parsed): its own, else its base's.
  std::string LoadError(std::string_view page) const;
  // The load error of the base file alone ("" when it parsed).
  const std::string& BaseError() const;
  bool Has(std::string_view page) const;

  TemplateSet();
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// <base_dir>/web/templates/portal: base.html, landing.html, status.html,
// error.html, and the partials wheel.html and chat.html (a missing partial
// renders as nothing).
TemplateSet LoadPortalTemplates(const std::filesystem::path& base_dir);
// <base_dir>/web/templates/setup/*.html with the portal's base.html; the
// wizard renders "setup.html" with the keys Config, PortalName, Theme.
TemplateSet LoadSetupTemplates(const std::filesystem::path& base_dir);

}  // namespace qv
