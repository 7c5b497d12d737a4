// Outbound HTTP over libcurl, one easy handle per call.
#include "http/http_client.hpp"

#include <mutex>

#include <curl/curl.h>

#include "core/text.hpp"
#include "core/version.hpp"

namespace qv {

namespace {

const std::string kUserAgent = std::string("quelvano/") + kVersion;

struct Sink {
  std::string* body;
  uint64_t max;
  const std::function<bool(std::string_view)>* stream = nullptr;
  uint64_t received = 0;
  bool overflow = false;
  bool sink_failed = false;
};

// libcurl hands over size * n bytes, and any count other than that ends the transfer with an
// error. With max 1000, 900 bytes received and a 200-byte chunk, 1100 is over the limit, so
// overflow is set and nothing of the chunk is kept.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->received + len > s->max) {
    s->overflow = true;
    return 0;  // aborts the transfer
  }
  s->received += len;
  // With a stream callback each chunk goes to it and reply.body stays empty; a false return ends
  // the transfer.
  if (s->stream != nullptr) {
    if (!(*s->stream)(std::string_view(data, len))) {
      s->sink_failed = true;
      return 0;
    }
    return len;
  }
  s->body->append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new answer, so only the final answer's headers are kept after a
  // redirect or a 100 Continue.
  if (line.rfind("HTTP/", 0) == 0) {
    h->clear();  // a new answer (after a redirect or 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, are skipped; the value is
  // trimmed of blanks and of the line's CRLF.
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    size_t b = v.find_first_not_of(" \t");
    size_t e = v.find_last_not_of(" \t\r\n");
    h->emplace_back(std::string(line.substr(0, colon)),
                    b == std::string_view::npos ? std::string() : std::string(v.substr(b, e - b + 1)));
  }
  return size * n;
}

// libcurl asks this about once a second (and on every chunk): non-zero ends the call.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;  // non-zero aborts the transfer
}

void GlobalInit() {
  static std::once_flag once;
  // call_once makes curl_global_init run once per process even when the first calls come from
  // several threads at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

Result<HttpReply> HttpDo(const HttpCall& call) {
  std::string what = call.method + " " + call.url;
  // The scheme is checked before any curl handle exists; the protocol options below also keep
  // redirects to http and https.
  if (call.url.rfind("http://", 0) != 0 && call.url.rfind("https://", 0) != 0)
    return Status::Invalid(what + ": unsupported protocol scheme");
  GlobalInit();
  CURL* c = curl_easy_init();
  if (c == nullptr) return Status::Error(what + ": curl init failed");
  HttpReply reply;
  Sink sink{&reply.body, call.max_reply};
  if (call.on_body) sink.stream = &call.on_body;
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : call.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip for small bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // CURLOPT_NOSIGNAL keeps curl's timeouts from using signals, which matters when calls run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout.count()));
  // A timeout of zero sets no limit on the whole transfer; the connect timeout is always set.
  if (call.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  if (call.max_reply > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(call.max_reply));
  if (call.low_speed_bytes > 0 && call.low_speed_time.count() > 0) {
    // The transfer ends when it runs slower than low_speed_bytes per second for low_speed_time
    // seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(call.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(call.low_speed_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.c_str());
  if (call.cancelled) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    // The option takes a void*; OnProgress only reads the function through it.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::function<bool()>*>(&call.cancelled));
  }
  if (call.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
      // curl does not copy POSTFIELDS, so call.body must live through curl_easy_perform, which it
      // does because call is held by reference for the whole call.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // The status is read before the handle is freed; the handle and header list are freed before any
  // error check, so no return path leaks them.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  // Overflow is checked first because OnBody's zero return surfaces from curl as a write error;
  // the sink failure is told apart from cancellation the same way.
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
    return Status::Error(what + ": reply larger than " + std::to_string(call.max_reply) + " bytes");
  if (sink.sink_failed) return Status::Error(what + ": body sink failed");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Status::Error(what + ": cancelled");
  if (rc != CURLE_OK) return Status::Error(what + ": " + curl_easy_strerror(rc));
  // An error status such as 404 or 500 is not an error here; the caller reads reply.status.
  reply.status = static_cast<int>(status);
  return reply;
}

Result<HttpReply> HttpPostJSON(const std::string& url, const std::string& json_text,
                               std::chrono::milliseconds timeout) {
  HttpCall call;
  call.method = "POST";
  call.url = url;
  call.headers = {{"Content-Type", "application/json"}};
  call.body = json_text;
  call.timeout = timeout;
  // The connect timeout is lowered to the overall timeout so the connect phase cannot outlast the
  // whole call.
  if (timeout.count() > 0 && call.connect_timeout > timeout) call.connect_timeout = timeout;
  return HttpDo(call);
}

}  // namespace qv
