// Routes as data: a handler lists its routes in a table of RouteEntry and
// registers the whole table with one AddRoutes call.
//
//   constexpr RouteEntry<ESP32Handler> kAdminRoutes[] = {
//       {"GET", "/esp32/devices", &ESP32Handler::ListDevices},
//       {"POST", "/esp32/devices/{id}/approve", &ESP32Handler::Approve},
//   };
//   void ESP32Handler::RegisterAdminRoutes(Router& admin) { AddRoutes(admin, *this, kAdminRoutes); }
//
// The routes keep a plain pointer to the handler: whoever owns the handler
// (the route table of the program, app/routes) keeps it alive at least as
// long as the router. A handler whose routes need a wrapper of their own
// (a device token check, say) registers them on a group it makes for them:
//   AddRoutes(router.Group("", {check}), *this, kDeviceRoutes);
// The entries are registered in table order, which is the match order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "http/http.hpp"
#include "http/router.hpp"

namespace qv {

template <class H>
struct RouteEntry {
  std::string_view method;  // "GET", "POST", ...
  std::string_view path;    // pattern, appended to the router's prefix
  Response (H::*fn)(Request&);
  uint64_t body_limit = kDefaultBodyLimit;  // the route's own request-body limit
  // kInline: the handler touches no database, no blocking lock and runs no
  // command, so the server may answer it on its I/O thread (router.hpp).
  // kInlineFirst: tried on the I/O thread, run on the pool when the handler
  // defers (Request::io_thread, Response::Defer).
  enum Run : uint8_t { kPool, kInline, kInlineFirst } run = kPool;
  // kFile: the body comes as a temporary file (Request::body_file).
  enum Body : uint8_t { kString, kFile } body = kString;
};

template <class H>
void AddRoutes(Router& router, H& handler, std::type_identity_t<std::span<const RouteEntry<H>>> routes) {
  for (const RouteEntry<H>& spec : routes) {
    Response (H::*fn)(Request&) = spec.fn;
    H* self = &handler;
    Router::RouteRef ref = router.Handle(spec.method, spec.path, [self, fn](Request& req) { return (self->*fn)(req); });
    if (spec.body_limit != kDefaultBodyLimit) ref.BodyLimit(spec.body_limit);
    if (spec.run == RouteEntry<H>::kInline) ref.Inline();
    if (spec.run == RouteEntry<H>::kInlineFirst) ref.InlineFirst();
    if (spec.body == RouteEntry<H>::kFile) ref.BodyToFile();
  }
}

}  // namespace qv
