// The route matcher's contract, in-process: order, patterns, groups and
// their wrappers, clean-path redirects, 404/405, body limits and CORS.
#include <gtest/gtest.h>

#include "http/router.hpp"

namespace qv {
namespace {

// Splits the target at the first '?' into path and query; with no '?', find gives npos, so
// substr(0, npos) keeps the whole target as the path and the query stays empty.
Request Req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.remote_addr = "10.0.0.5:4000";
  return r;
}

// The body echoes the route's name and each captured parameter as "k=v;", so a case's expected
// body shows both which route matched and what it captured, e.g. "kick|mac=AA:BB;" for
// "/api/admin/sessions/AA%3ABB/kick" after decoding.
Handler Named(std::string name) {
  return [name](Request& req) {
    std::string params;
    for (const auto& [k, v] : req.path_params) params += k + "=" + v + ";";
    return Response::Text(200, name + "|" + params);
  };
}

// A wrapper that records its name in a header so the order is visible.
Middleware Tag(std::string name, int* calls = nullptr) {
  // The header is added after next returns, so the innermost wrapper writes first and the
  // outermost last; the counter rises before next, on entry.
  return [name, calls](Handler next) -> Handler {
    return [name, calls, next](Request& req) {
      if (calls) ++*calls;
      Response r = next(req);
      r.headers.Add("X-Wrap", name);
      return r;
    };
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // Registration order is match order, so literal routes placed before parameter routes on the
  // same prefix win, as with "/chat/unread" before "/chat/{mac}".
  void SetUp() override {
    root.Use(Tag("root", &root_calls));
    root.Get("/setup", Named("setup-get"));
    root.Post("/setup", Named("setup-post"));
    // The portal group sits at "/", so its client wrapper runs only for the probe, the portal
    // prefix and the landing page, not for routes registered on root itself.
    Router& portal = root.Group("/", {Tag("client", &client_calls)});
    portal.Get("/generate_204", Named("probe"));
    // An empty method list takes any method, and the prefix is matched on the text, so "/portals"
    // and "/portal" reach this handler as well as "/portal/anything".
    portal.Prefix({}, "/portal", Named("portal-redirect"));
    portal.Get("/", Named("landing"));
    Router& admin = root.Group("/api/admin", {Tag("admin", &admin_calls)});
    admin.Get("/dashboard", Named("dashboard"));
    admin.Post("/sessions/{mac}/kick", Named("kick"));
    admin.Get("/chat/unread", Named("unread"));
    admin.Get("/chat/{mac}", Named("chat"));
    // The digits pattern makes "/rental/tablets/4x2" a 404, not a 405: no route's path matches at
    // all.
    admin.Get("/rental/tablets/{id:[0-9]+}", Named("tablet"));
    admin.Handle({"PUT", "DELETE"}, "/rates/{id}", Named("rate"));
    // This group shares its leading path with the admin group, yet only the group owning the
    // matched route wraps it: admin_calls stays 0 for "/system/info".
    Router& system = root.Group("/api/admin/system", {Tag("system", &system_calls)});
    system.Get("/info", Named("info"));
    // BodyLimit chains on the registered route; 50u << 20 is 52,428,800 bytes.
    system.Post("/restore", Named("restore")).BodyLimit(50u << 20);
    root.Get("/api/health", Named("health"));
    // Limited to GET, so a POST under "/static/" is a known path with a wrong method and answers
    // 405.
    root.Prefix({"GET"}, "/static/", Named("static"));
    // Deeper than the matcher's in-place segments.
    root.Get("/deep/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/{leaf}/end", Named("deep"));
  }

  Response Serve(const std::string& method, const std::string& target) {
    Request r = Req(method, target);
    return root.Serve(r);
  }

  Router root;
  int root_calls = 0, client_calls = 0, admin_calls = 0, system_calls = 0;
};

TEST_F(RouterTest, MatchesInOrderWithPatterns) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/setup", 200, "setup-get|"},
      {"POST", "/setup", 200, "setup-post|"},
      {"GET", "/generate_204", 200, "probe|"},
      {"GET", "/", 200, "landing|"},
      {"POST", "/portal/anything", 200, "portal-redirect|"},
      {"DELETE", "/portals", 200, "portal-redirect|"},
      {"GET", "/portal", 200, "portal-redirect|"},
      {"GET", "/api/admin/dashboard", 200, "dashboard|"},
      {"POST", "/api/admin/sessions/AA:BB:CC:DD:EE:FF/kick", 200, "kick|mac=AA:BB:CC:DD:EE:FF;"},
      {"POST", "/api/admin/sessions/AA%3ABB/kick", 200, "kick|mac=AA:BB;"},
      {"GET", "/api/admin/chat/unread", 200, "unread|"},
      {"GET", "/api/admin/chat/AA", 200, "chat|mac=AA;"},
      {"GET", "/api/admin/rental/tablets/42", 200, "tablet|id=42;"},
      {"GET", "/api/admin/rental/tablets/4x2", 404, "404 page not found\n"},
      {"PUT", "/api/admin/rates/7", 200, "rate|id=7;"},
      {"DELETE", "/api/admin/rates/7", 200, "rate|id=7;"},
      {"GET", "/api/admin/system/info", 200, "info|"},
      {"GET", "/static/css/app.css", 200, "static|"},
      {"GET", "/api/health?x=1", 200, "health|"},
      {"GET", "/deep/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/leaf%20x/end", 200, "deep|leaf=leaf x;"},
      {"GET", "/deep/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/leaf/other", 404, "404 page not found\n"},
      {"GET", "/deep/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/leaf/end/more", 404, "404 page not found\n"},
      // Not found, method not allowed.
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/api/admin/nothing", 404, "404 page not found\n"},
      {"GET", "/api/admin/sessions//kick", 301, ""},
      {"GET", "/api/admin/sessions/AA/kick/", 404, "404 page not found\n"},
      {"DELETE", "/api/admin/dashboard", 405, ""},
      {"HEAD", "/api/health", 405, ""},
      {"POST", "/static/x", 405, ""},
      {"PATCH", "/api/admin/rates/7", 405, ""},
  };
  // Redirect bodies are not compared. Among the cases, a doubled slash redirects with 301, while a
  // trailing slash after "kick" is a 404, and HEAD on a GET-only route is 405, so GET does not
  // imply HEAD here.
  for (const auto& c : cases) {
    Response r = Serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status != 301) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
}

// Look-ups are kept per thread: a route registered after one, or another
// router asked for the same path, answers for itself.
TEST_F(RouterTest, LookUpsFollowTheTableAndTheRouter) {
  // Asked before any "/later" route exists; the later answers must follow the table as it is then,
  // not a remembered miss.
  EXPECT_EQ(Serve("GET", "/later").status, 404);
  EXPECT_EQ(Serve("POST", "/later").status, 404);
  root.Post("/later", Named("later-post"));
  // Once only POST is registered, GET on the same path turns from 404 into 405.
  EXPECT_EQ(Serve("GET", "/later").status, 405);
  EXPECT_EQ(Serve("POST", "/later").body, "later-post|");
  Router& late = root.Group("/late", {});
  EXPECT_EQ(Serve("GET", "/late/{x}/y").status, 404);
  late.Get("/{x}/y", Named("late"));
  EXPECT_EQ(Serve("GET", "/late/a/y").body, "late|x=a;");
  EXPECT_EQ(Serve("GET", "/late/b/y").body, "late|x=b;");
  // Each round builds a fresh router for the same path, with a matching route in round 0 and none
  // in round 1; the root must still answer with its own probe route both times.
  for (int round = 0; round < 2; ++round) {
    Router other;
    other.Get(round == 0 ? "/generate_204" : "/other", Named("other"));
    Request a = Req("GET", "/generate_204");
    EXPECT_EQ(other.Serve(a).status, round == 0 ? 200 : 404) << round;
    Request b = Req("GET", "/generate_204");
    EXPECT_EQ(root.Serve(b).body, "probe|") << round;
  }
}

TEST_F(RouterTest, WrappersRunOnlyForTheirGroupAndInOrder) {
  Response r = Serve("GET", "/api/admin/system/info");
  std::vector<std::string> wraps;
  // fields() yields headers in the order they were added, which is the order the wrappers returned
  // in.
  for (const auto& [k, v] : r.headers.fields())
    if (k == "X-Wrap") wraps.push_back(v);
  // Innermost first: the group's wrapper ran inside the root's.
  EXPECT_EQ(wraps, (std::vector<std::string>{"system", "root"}));
  EXPECT_EQ(admin_calls, 0);  // the /api/admin group matched no route
  EXPECT_EQ(system_calls, 1);

  // 404 and 405 run no wrapper at all.
  root_calls = admin_calls = client_calls = 0;
  // A 405, a miss inside the admin group and a miss at the root; none of them reaches a wrapper.
  Serve("DELETE", "/api/admin/dashboard");
  Serve("GET", "/api/admin/unknown");
  Serve("GET", "/unknown");
  EXPECT_EQ(root_calls + admin_calls + client_calls, 0);

  // Registered on root directly, so only the root wrapper runs, not the portal group's client
  // wrapper.
  Serve("GET", "/api/health");
  EXPECT_EQ(root_calls, 1);
  EXPECT_EQ(client_calls, 0);
}

// Each unclean target must redirect to its cleaned form with the query kept, escapes such as
// %2e%2e decoded before cleaning, and a backslash sent escaped as %5C.
TEST_F(RouterTest, UncleanPathsRedirectToTheCleanForm) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"//api/health", "/api/health"},
      {"/api/./health", "/api/health"},
      {"/api/x/../health?a=1", "/api/health?a=1"},
      {"/static//css/", "/static/css/"},
      {"/..", "/"},
      // A browser reads "/\evil.example" as another host: the backslash must
      // arrive escaped.
      {"//\\evil.example", "/%5Cevil.example"},
      {"//%5Cevil.example", "/%5Cevil.example"},
      {"/a/..//evil.example", "/evil.example"},
      {"/x/%2e%2e/api/health", "/api/health"},
      {"/a b/../c", "/c"},
  };
  for (const auto& c : cases) {
    Response r = Serve("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.target;
  }
  // A malformed escape is refused with 400 instead of a redirect; neither answer runs the root
  // wrapper, so root_calls is still 0.
  EXPECT_EQ(Serve("GET", "/bad%zzescape").status, 400);
  EXPECT_EQ(root_calls, 0);
}

TEST_F(RouterTest, BodyLimitsPerRoute) {
  EXPECT_EQ(root.BodyLimit("POST", "/api/admin/system/restore"), 50u << 20);
  // A route given no limit of its own takes kDefaultBodyLimit.
  EXPECT_EQ(root.BodyLimit("POST", "/setup"), kDefaultBodyLimit);
  // What no route takes reads no body: not another path, not another
  // method of a known path.
  EXPECT_EQ(root.BodyLimit("POST", "/nowhere"), 0u);
  EXPECT_EQ(root.BodyLimit("GET", "/api/admin/system/restore"), 0u);

  // In-process callers get the same limit: the handler sees an unread body.
  bool too_large = false;
  // A separate router with direct Serve calls; the body is already filled, so the limit shows up
  // only as body_too_large on the request the handler gets.
  Router r;
  r.Post("/x", [&](Request& req) {
    too_large = req.body_too_large;
    return Response::Empty(204);
  });
  r.Post("/big", [&](Request& req) {
     too_large = req.body_too_large;
     return Response::Empty(204);
   }).BodyLimit(2u << 20);
  Request a = Req("POST", "/x");
  // 1536 * 1024 is 1,572,864 bytes; the first route has the default limit and the handler sees
  // body_too_large set, while the second allows 2u << 20, 2,097,152 bytes, and sees it clear.
  a.body.assign(1536 * 1024, 'a');
  r.Serve(a);
  EXPECT_TRUE(too_large);
  Request b = Req("POST", "/big");
  b.body.assign(1536 * 1024, 'a');
  r.Serve(b);
  EXPECT_FALSE(too_large);
}

// A wrapper that needs only the head: refuses without "X-Key: good".
Middleware KeyCheck(int* calls) {
  // Counts every call, answers 401 without calling next when the key is wrong, and marks the
  // request admin before passing it on.
  return [calls](Handler next) -> Handler {
    return [calls, next](Request& req) {
      ++*calls;
      if (req.Header("X-Key") != "good") return Response::Text(401, "no key");
      req.admin = true;
      return next(req);
    };
  };
}

TEST(RouterHeadCheck, RunsOnlyTheHeadOnlyWrappersOfTheMatchedRoute) {
  int root_calls = 0, checked_calls = 0, inner_calls = 0, open_calls = 0, handled = 0;
  Router root;
  root.Use(Tag("root", &root_calls));
  // CheckBeforeBody returns the group, so routes can be added to it right away.
  Router& checked = root.Group("/api/admin", {KeyCheck(&checked_calls)}).CheckBeforeBody();
  checked.Post("/restore/{id}", [&](Request&) {
    ++handled;
    return Response::Empty(204);
  });
  // A group made from a checked one is checked too, inside its parent's
  // wrappers.
  Router& inner = checked.Group("/inner", {Tag("inner", &inner_calls)});
  inner.Post("/x", [&](Request&) {
    ++handled;
    return Response::Empty(204);
  });
  Router& open = root.Group("/open", {Tag("open", &open_calls)});
  open.Post("/x", [&](Request&) {
    ++handled;
    return Response::Empty(204);
  });

  // Traits reports head_check for routes of checked groups and their subgroups only, and for no
  // unmatched path.
  EXPECT_TRUE(root.Traits("POST", "/api/admin/restore/7").head_check);
  EXPECT_TRUE(root.Traits("POST", "/api/admin/inner/x").head_check);
  EXPECT_FALSE(root.Traits("POST", "/open/x").head_check);
  EXPECT_FALSE(root.Traits("POST", "/nowhere").head_check);

  Request refused = Req("POST", "/api/admin/restore/7");
  // CheckHead yields a response only when a head-only wrapper refused; an empty result means the
  // request may go on to its body.
  auto r = root.CheckHead(refused);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "no key");

  // A passing check leaves its marks on the request: admin is set and the path parameter id is
  // already captured.
  Request through = Req("POST", "/api/admin/restore/7");
  through.headers.Add("X-Key", "good");
  EXPECT_FALSE(root.CheckHead(through).has_value());
  EXPECT_TRUE(through.admin);
  EXPECT_EQ(through.Param("id"), "7");

  // Both the parent's key check and the inner group's Tag run, parent outside.
  Request nested = Req("POST", "/api/admin/inner/x");
  nested.headers.Add("X-Key", "good");
  EXPECT_FALSE(root.CheckHead(nested).has_value());
  EXPECT_EQ(inner_calls, 1);

  // Routes without head-only wrappers, unknown and unclean paths: nothing
  // runs, the router answers them as ever.
  for (std::string target : {"/open/x", "/nowhere", "/api//admin/restore/7", "/bad%zz"}) {
    Request q = Req("POST", target);
    EXPECT_FALSE(root.CheckHead(q).has_value()) << target;
  }
  // The root's own wrappers and the handlers never ran in a head check.
  EXPECT_EQ(root_calls, 0);
  EXPECT_EQ(open_calls, 0);
  EXPECT_EQ(handled, 0);
  // Three counted checks: refused, through and nested; the four targets of the loop run no
  // wrapper.
  EXPECT_EQ(checked_calls, 3);

  // Served in full, the same wrappers run again around the handler.
  Request full = Req("POST", "/api/admin/restore/7");
  full.headers.Add("X-Key", "good");
  // A full Serve runs the key check again inside the root wrapper and then the handler.
  EXPECT_EQ(root.Serve(full).status, 204);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(root_calls, 1);
}

TEST(PathHelpers, CleanAndEscape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},         {"/", "/"},           {"a", "/a"},          {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/a/../../b", "/b"}, {"/../..", "/"},
      {"/a/b/..", "/a"},
  };
  // Cleaning roots the path, clamps ".." at "/", and keeps a trailing slash unless the last
  // element is "." or "..": "/a/b/.." becomes "/a".
  for (const auto& c : cases) EXPECT_EQ(CleanURLPath(c.in), c.want) << c.in;
  // The quick check agrees with cleaning on clean and unclean paths alike.
  const std::string_view judged[] = {"",       "/",       "a",        "/a",     "/a/",    "//",     "/a//b",
                                     "/a/b/",  "/.",      "/..",      "/a/.",   "/a/..",  "/./a",   "/a/./b",
                                     "/.a/b.", "/a..b/",  "/a/b//",   "a/b",    "/...",   "/a/.b/", "/generate_204",
                                     "/%2e/",  "/a/b/c/", "/a/b/../", "/x//y/", "/api/x", "/a/b/."};
  // IsCleanURLPath must agree with comparing against CleanURLPath for each sample, so "" and "a"
  // count as unclean because cleaning changes them.
  for (std::string_view p : judged) EXPECT_EQ(IsCleanURLPath(p), CleanURLPath(p) == p) << p;
  // Space, backslash, '?', '#', '%' and each non-ASCII byte become %XX, while '/', ';', '=', '@'
  // and ':' pass unchanged.
  EXPECT_EQ(EscapePath("/a b/\\?#%\xC3\xA9;=@:"), "/a%20b/%5C%3F%23%25%C3%A9;=@:");
  std::string out;
  // %2F decodes to a real '/', and decoding fails on a truncated escape or a non-hex digit.
  EXPECT_TRUE(PercentDecode("/a%20b%2F", &out));
  EXPECT_EQ(out, "/a b/");
  EXPECT_FALSE(PercentDecode("%", &out));
  EXPECT_FALSE(PercentDecode("%4", &out));
  EXPECT_FALSE(PercentDecode("%g0", &out));
}

TEST(Cors, PreflightIsAnsweredWithoutTheRouter) {
  int reached = 0;
  Handler h = Cors([&](Request&) {
    ++reached;
    return Response::Text(200, "ok");
  });
  struct Case {
    std::string method, req_headers;
    bool allowed;
  } cases[] = {
      {"POST", "", true},
      {"put", "authorization, content-type", true},
      {"DELETE", "Authorization", true},
      {"TRACE", "", false},
      {"POST", "X-Custom", false},
  };
  // Every preflight gets an empty 204; Allow-Origin "*" is set only when the requested method,
  // compared regardless of case as "put" shows, and every requested header are allowed.
  for (const auto& c : cases) {
    Request r = Req("OPTIONS", "/api/admin/dashboard");
    r.headers.Add("Origin", "http://10.0.0.1");
    r.headers.Add("Access-Control-Request-Method", c.method);
    if (!c.req_headers.empty()) r.headers.Add("Access-Control-Request-Headers", c.req_headers);
    Response resp = h(r);
    EXPECT_EQ(resp.status, 204);
    EXPECT_EQ(resp.body, "");
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), c.allowed ? "*" : "") << c.method;
    EXPECT_FALSE(resp.headers.Has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(resp.headers.Has("Access-Control-Max-Age"));
  }
  // Any path, even one no route has.
  Request any = Req("OPTIONS", "/no/such/path");
  // Even without an Origin header and on a path no route has, the preflight is answered before the
  // wrapped handler.
  any.headers.Add("Access-Control-Request-Method", "GET");
  EXPECT_EQ(h(any).status, 204);
  EXPECT_EQ(reached, 0);

  // Ordinary requests pass through and carry the origin header.
  Request get = Req("GET", "/x");
  // An ordinary request reaches the handler and its answer carries Allow-Origin "*".
  get.headers.Add("Origin", "http://portal.example");
  Response r = h(get);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  // Without Access-Control-Request-Method, OPTIONS goes to the handler like any other method.
  Request plain_options = Req("OPTIONS", "/x");
  h(plain_options);
  EXPECT_EQ(reached, 2);  // OPTIONS without the preflight header is an ordinary request
}

// The root's NotFound handler answers only what no route's path matches;
// a known path with another method keeps the router's 405, and a path
// inside a group that matches nothing reaches it too.
TEST(RouterNotFound, AnswersOnlyUnmatchedPaths) {
  Router root;
  root.Get("/known", Named("known"));
  root.Group("/api", {}).Post("/x", Named("x"));
  int calls = 0;
  // Status 299 marks answers from the fallback, so they cannot be confused with the router's own
  // 404.
  root.NotFound([&calls](Request& req) {
    ++calls;
    return Response::Text(299, "fallback " + req.path);
  });
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/known", 200, "known|"},
      {"POST", "/known", 405, ""},
      {"GET", "/api/x", 405, ""},
      {"GET", "/api/y", 299, "fallback /api/y"},
      {"DELETE", "/nowhere?q=1", 299, "fallback /nowhere"},
  };
  // GET "/api/x" keeps 405 because a route's path matches; the fallback sees req.path without the
  // query, as "/nowhere?q=1" shows.
  for (const auto& c : cases) {
    Request r = Req(c.method, c.target);
    Response a = root.Serve(r);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(calls, 2);
  // The fallback's answer for an unmatched path is reported as run_inline by Traits.
  EXPECT_TRUE(root.Traits("GET", "/nowhere").run_inline);
}

// The table lists itself in match order: a group's routes at the group's
// place, each with its full pattern and the router it was registered on.
TEST(RouterListing, EveryRouteInMatchOrderWithItsGroup) {
  Router root;
  root.Get("/first", Named("first"));
  // The api group takes its place in the listing where it was created, before "/last", although
  // its route is added after "/last".
  Router& api = root.Group("/api");
  root.Handle({"GET", "POST"}, "/last", Named("last"));
  api.Delete("/items/{id:[0-9]+}", Named("delete"));
  Router& inner = api.Group("/inner");
  inner.Prefix({}, "/files/", Named("files"));
  auto routes = root.Routes();
  // The groups themselves are not entries: four routes, four entries.
  ASSERT_EQ(routes.size(), 4u);
  struct Want {
    std::vector<std::string> methods;
    std::string pattern;
    bool prefix;
    const Router* group;
  } want[] = {
      {{"GET"}, "/first", false, &root},
      {{"DELETE"}, "/api/items/{id:[0-9]+}", false, &api},
      {{}, "/api/inner/files/", true, &inner},
      {{"GET", "POST"}, "/last", false, &root},
  };
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].methods, want[i].methods) << i;
    EXPECT_EQ(routes[i].pattern, want[i].pattern) << i;
    EXPECT_EQ(routes[i].prefix, want[i].prefix) << i;
    EXPECT_EQ(routes[i].group, want[i].group) << i;
  }
}

}  // namespace
}  // namespace qv
