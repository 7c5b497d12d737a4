// Outbound HTTP for the cloud service and the update service (libcurl).
//
// Only http:// and https:// are spoken (also across redirects, at most 5);
// certificates and host names are always checked; the reply body is capped
// (a longer reply is an error, not a truncated success); connect and whole
// call time-outs always apply. Thread-safe: every call uses its own handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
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
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
  std::string Header(std::string_view name) const;            // first, any case
};

// Errors: "<METHOD> <url>: <cause>".
Result<HttpReply> HttpDo(const HttpCall& call);

// POST of a JSON text with Content-Type application/json.
Result<HttpReply> HttpPostJSON(const std::string& url, const std::string& json_text,
                               std::chrono::milliseconds timeout);

}  // namespace qv
