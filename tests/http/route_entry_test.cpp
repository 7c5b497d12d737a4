// Routes as data: a RouteEntry table lands on the router in table order,
// calls the member of the one handler object, and carries its body limit.
#include <gtest/gtest.h>

#include "http/route_entry.hpp"

namespace qv {
namespace {

class Counter {
 public:
  Response Show(Request& req) { return Response::Text(200, "show " + req.Param("id") + " " + std::to_string(++n_)); }
  Response Any(Request&) { return Response::Text(200, "any " + std::to_string(++n_)); }
  Response Upload(Request& req) { return Response::Text(200, std::to_string(req.body.size())); }

 private:
  int n_ = 0;
};

constexpr RouteEntry<Counter> kRoutes[] = {
    {"GET", "/items/{id:[0-9]+}", &Counter::Show},
    {"GET", "/items/{name}", &Counter::Any},  // after the digits route: only non-digit names reach it
    {"POST", "/upload", &Counter::Upload, 4},
};

Response Call(Router& r, std::string method, std::string path, std::string body = "") {
  Request req;
  req.method = std::move(method);
  req.target = req.path = std::move(path);
  req.body = std::move(body);
  return r.Serve(req);
}

TEST(RouteEntry, TableOrderOneHandlerAndBodyLimits) {
  Counter counter;
  Router root;
  AddRoutes(root.Group("/api"), counter, kRoutes);

  EXPECT_EQ(Call(root, "GET", "/api/items/7").body, "show 7 1");
  EXPECT_EQ(Call(root, "GET", "/api/items/x").body, "any 2");  // the same object behind both routes
  EXPECT_EQ(Call(root, "DELETE", "/api/items/7").status, 405);

  EXPECT_EQ(root.BodyLimit("POST", "/api/upload"), 4u);
  EXPECT_EQ(root.BodyLimit("GET", "/api/items/7"), 0u) << "a GET takes no body";
  EXPECT_EQ(Call(root, "GET", "/api/items/8", "ignored").body, "show 8 3");
  EXPECT_EQ(Call(root, "POST", "/api/upload", "abcd").body, "4");
  EXPECT_EQ(Call(root, "POST", "/api/upload", "abcde").body, "0");  // over the limit: the body is dropped
}

}  // namespace
}  // namespace qv
