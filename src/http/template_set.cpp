// The page templates: loaded and checked once at start-up, rendered with
// the layout "base.html" around each page (see template_set.hpp).
//
// Load-time checks beyond the mustache parse: no unescaped output
// ("{{{" or "{{&"), and no tags inside <script> or <style>, where HTML
// escaping does not protect. A page failing them keeps the error and only
// that page fails to render.
//
// Rendering cost. The engine parses a partial's text every time it meets
// "{{> name}}", so each page is composed once at load: base.html with the
// page text (and the pages it names) written in place of their partial
// tags, parsed into one tree kept read-only. A render walks a private copy
// of that tree (the engine's render is not const: it records errors in the
// template object), so renders share no lock.
//
// The composed tree is exact only while partial names resolve to the
// pages; the engine looks them up in the data first (any object on the
// section stack). A render whose data holds such a key anywhere, or a page
// whose files change delimiters or include themselves, takes the engine's
// own path: base parsed per call with the pages bound as partials.
#include "http/template_set.hpp"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <kainjow/mustache.hpp>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "http/json_helpers.hpp"

namespace qv {

namespace fs = std::filesystem;
namespace mu = kainjow::mustache;

// Named, not anonymous: the class below keeps these types as members.
namespace template_text {

bool ReadText(const fs::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

size_t FindNoCase(const std::string& hay, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (EqualFold(std::string_view(hay).substr(i, needle.size()), needle)) return i;
  return std::string::npos;
}

// "" when the text follows our rules, else why not.
std::string CheckRules(const std::string& text) {
  if (text.find("{{{") != std::string::npos || text.find("{{&") != std::string::npos)
    return "unescaped output ({{{ or {{&) is not allowed";
  for (std::string_view tag : {"<script", "<style"}) {
    std::string close = "</" + std::string(tag.substr(1));
    size_t pos = 0;
    while ((pos = FindNoCase(text, tag, pos)) != std::string::npos) {
      size_t open_end = text.find('>', pos);
      if (open_end == std::string::npos) break;
      size_t end = FindNoCase(text, close, open_end);
      if (end == std::string::npos) end = text.size();
      if (text.substr(open_end, end - open_end).find("{{") != std::string::npos)
        return "template tags inside " + std::string(tag) + "> are not allowed (use data- attributes)";
      pos = end;
    }
  }
  return "";
}

mu::data ToData(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      mu::data d{mu::data::type::object};
      for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), ToData(it.value()));
      return d;
    }
    case nlohmann::json::value_t::array: {
      mu::data d{mu::data::type::list};
      for (const auto& e : j) d.push_back(ToData(e));
      return d;
    }
    case nlohmann::json::value_t::string: return mu::data(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return mu::data(j.get<bool>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return mu::data(false);
    default: return mu::data(jsontext::Write(j));
  }
}

// True when any object key anywhere in j is one of names.
bool HasKeyIn(const nlohmann::json& j, const std::set<std::string, std::less<>>& names) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it)
      if (names.count(it.key()) || HasKeyIn(it.value(), names)) return true;
  } else if (j.is_array()) {
    for (const auto& e : j)
      if (HasKeyIn(e, names)) return true;
  }
  return false;
}

struct PageText {
  std::string text;
  std::string error;
  // Composed base+page ("" when this page takes the engine's own path, see
  // above), parsed on the page's first render: a parsed tree takes some
  // seventy times the memory of its text, and a set may hold pages that
  // are seldom or never shown (the set-up wizard's, once set up).
  std::string composed_text;
  std::unique_ptr<std::once_flag> parse_once = std::make_unique<std::once_flag>();
  // The parsed composed text; null when it does not parse (the engine's
  // path then). Never rendered directly: renders copy it.
  std::shared_ptr<const mu::mustache> composed;
  // Every partial name met while composing; data holding one of them as a
  // key renders through the engine's path.
  std::set<std::string, std::less<>> partial_names;
};

// Partial name -> text of the pages that may be used as partials.
using PartialTexts = std::map<std::string, const std::string*, std::less<>>;

// Writes text with its partial tags replaced by the texts they name, the
// way the engine would find tags (sequential "{{" ... "}}", default
// delimiters; "{{{" is refused at load). Unknown names stay as tags (the
// engine renders nothing for them). False when the text changes
// delimiters, does not scan, or a page includes itself.
bool Compose(const std::string& text, const PartialTexts& partials, std::vector<std::string>* stack,
             std::set<std::string, std::less<>>* names, std::string* out) {
  size_t pos = 0;
  while (true) {
    size_t open = text.find("{{", pos);
    if (open == std::string::npos) {
      out->append(text, pos, std::string::npos);
      return true;
    }
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) return false;
    std::string contents(Trim(std::string_view(text).substr(open + 2, close - open - 2)));
    if (!contents.empty() && contents[0] == '=') return false;
    out->append(text, pos, open - pos);
    pos = close + 2;
    if (contents.empty() || contents[0] != '>') {
      out->append(text, open, pos - open);
      continue;
    }
    std::string name(Trim(std::string_view(contents).substr(1)));
    names->insert(name);
    auto it = partials.find(name);
    if (it == partials.end()) {
      out->append(text, open, pos - open);
      continue;
    }
    for (const auto& s : *stack)
      if (s == name) return false;
    if (stack->size() > 16) return false;
    stack->push_back(name);
    bool ok = Compose(*it->second, partials, stack, names, out);
    stack->pop_back();
    if (!ok) return false;
  }
}

}  // namespace template_text
using namespace template_text;

struct TemplateSet::Impl {
  std::string base_text;
  std::string base_error;
  std::map<std::string, PageText, std::less<>> pages;
};

TemplateSet::TemplateSet() : impl_(std::make_unique<Impl>()) {}
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

static std::string ParseError(const std::string& text) {
  std::string rules = CheckRules(text);
  if (!rules.empty()) return rules;
  mu::mustache t{text};
  if (!t.is_valid()) return t.error_message();
  return "";
}

TemplateSet TemplateSet::Load(const fs::path& base_file, const fs::path& page_dir,
                              const std::vector<std::string>& pages) {
  TemplateSet set;
  auto& im = *set.impl_;
  if (!ReadText(base_file, &im.base_text)) {
    im.base_error = "open " + base_file.string() + ": no such file or directory";
  } else {
    im.base_error = ParseError(im.base_text);
    if (!im.base_error.empty()) im.base_error = "template " + base_file.filename().string() + ": " + im.base_error;
  }
  for (const auto& name : pages) {
    PageText p;
    fs::path file = page_dir / name;
    if (!ReadText(file, &p.text)) {
      p.error = "open " + file.string() + ": no such file or directory";
    } else {
      std::string e = ParseError(p.text);
      if (!e.empty()) p.error = "template " + name + ": " + e;
    }
    im.pages[name] = std::move(p);
  }
  if (!im.base_error.empty()) return set;
  // The partials every page sees: the good pages by name without ".html"
  // (as the engine's path binds them), then "content" = the page itself.
  PartialTexts shared;
  for (const auto& [name, p] : im.pages) {
    if (!p.error.empty() || name.size() <= 5) continue;
    std::string key = name.substr(0, name.size() - 5);
    if (key != "content") shared[key] = &p.text;
  }
  for (auto& [name, p] : im.pages) {
    if (!p.error.empty()) continue;
    PartialTexts partials = shared;
    partials["content"] = &p.text;
    std::vector<std::string> stack;
    std::string text;
    if (Compose(im.base_text, partials, &stack, &p.partial_names, &text)) p.composed_text = std::move(text);
  }
  return set;
}

TemplateSet TemplateSet::LoadDir(const fs::path& base_file, const fs::path& page_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(page_dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".html") == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return Load(base_file, page_dir, names);
}

bool TemplateSet::Has(std::string_view page) const { return impl_->pages.count(page) > 0; }

std::string TemplateSet::LoadError(std::string_view page) const {
  auto it = impl_->pages.find(page);
  if (it == impl_->pages.end()) return "template " + std::string(page) + ": not loaded";
  if (!it->second.error.empty()) return it->second.error;
  return impl_->base_error;
}

const std::string& TemplateSet::BaseError() const { return impl_->base_error; }

Result<std::string> TemplateSet::Render(std::string_view page, const nlohmann::json& data) const {
  std::string err = LoadError(page);
  if (!err.empty()) return Status::Error(err);
  auto& im = *impl_;
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& values = data.is_object() ? data : empty;
  PageText& pt = im.pages.find(page)->second;
  std::call_once(*pt.parse_once, [&pt] {
    if (pt.composed_text.empty()) return;
    auto t = std::make_shared<mu::mustache>(pt.composed_text);
    if (t->is_valid()) pt.composed = std::move(t);
  });
  mu::data ctx = ToData(values);
  if (pt.composed && !HasKeyIn(values, pt.partial_names)) {
    mu::mustache t = *pt.composed;
    std::string out = t.render(ctx);
    if (!t.is_valid()) return Status::Error("template " + std::string(page) + ": " + t.error_message());
    return out;
  }
  const std::string* content = &pt.text;
  ctx.set("content", mu::partial([content] { return *content; }));
  for (const auto& [name, p] : im.pages) {
    if (!p.error.empty() || name.size() <= 5) continue;
    std::string key = name.substr(0, name.size() - 5);
    if (key == "content" || data.contains(key)) continue;
    const std::string* text = &p.text;
    ctx.set(key, mu::partial([text] { return *text; }));
  }
  mu::mustache t{im.base_text};
  std::string out = t.render(ctx);
  if (!t.is_valid()) return Status::Error("template " + std::string(page) + ": " + t.error_message());
  return out;
}

TemplateSet LoadPortalTemplates(const fs::path& base_dir) {
  fs::path dir = base_dir / "web" / "templates" / "portal";
  return TemplateSet::Load(dir / "base.html", dir,
                           {"landing.html", "status.html", "error.html", "wheel.html", "chat.html"});
}

TemplateSet LoadSetupTemplates(const fs::path& base_dir) {
  fs::path portal = base_dir / "web" / "templates" / "portal";
  return TemplateSet::LoadDir(portal / "base.html", base_dir / "web" / "templates" / "setup");
}

}  // namespace qv
