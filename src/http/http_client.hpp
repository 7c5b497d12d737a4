// Outbound HTTP for the cloud service and the update service (libcurl).
//
// Only http:// and https:// are spoken (also across redirects, at most 5);
// certificates and host names are always checked; the reply body is capped
// (a longer reply is an error, not a truncated success); connect and whole
// call time-outs always apply. Thread-safe: every call uses its own handle.
//
// Long downloads (update bundles) stream the body to on_body instead of
// keeping it and may drop the whole-call limit for a low-speed limit; any
// call can be cancelled while it runs (`cancelled`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.hpp"

namespace qv {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};  // whole call; zero: no limit
  uint64_t max_reply = 4u << 20;             // bytes
  // Asked while the call runs (about once a second, more often while data
  // flows); true ends it with
  // the error "<METHOD> <url>: cancelled". Empty: never.
  std::function<bool()> cancelled;

  // When set, the reply body (of whatever status) is handed over piece by
  // piece as it arrives and HttpReply::body stays empty; max_reply still
  // caps the total. Returning false ends the call with "body sink failed".
  std::function<bool(std::string_view piece)> on_body;
  // Ends the call ("... Timeout was reached") when fewer than
  // low_speed_bytes per second arrive for low_speed_time; zero: no check.
  uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
  std::string Header(std::string_view name) const;           // first, any case
};

// Errors: "<METHOD> <url>: <cause>" (cause "reply larger than N bytes",
// "body sink failed", "cancelled" or libcurl's text).
Result<HttpReply> HttpDo(const HttpCall& call);

// POST of a JSON text with Content-Type application/json.
Result<HttpReply> HttpPostJSON(const std::string& url, const std::string& json_text, std::chrono::milliseconds timeout);

}  // namespace qv
