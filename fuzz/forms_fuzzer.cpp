// Form bodies through the URL-encoded and multipart parsers.
//
// Input: the Content-Type value up to the first newline, then the body.
//
// Checks: neither parser crashes; the pairs read from a body read the same
// again after being encoded afresh; the part limit is exact (a body of n
// parts reads whole with a limit of n and fails with n - 1, naming the
// limit); every part's data lies inside the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/forms.hpp"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "forms_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string Encode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_' ||
        u == '.' || u == '~') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

void CheckURLEncoded(std::string_view text) {
  auto pairs = qv::ParseURLEncoded(text);
  if (!pairs.ok()) return;
  std::string again;
  for (const auto& [k, v] : *pairs) {
    if (!again.empty()) again.push_back('&');
    again += Encode(k) + "=" + Encode(v);
  }
  auto back = qv::ParseURLEncoded(again);
  if (!back.ok()) Fail("encoded pairs refused", back.status().message());
  // An empty name with an empty value ("=") reads back; a pair is never lost.
  if (back->size() != pairs->size()) Fail("encoded pairs count", again);
  for (size_t i = 0; i < back->size(); ++i)
    if ((*back)[i] != (*pairs)[i]) Fail("encoded pair differs", again);
}

void CheckMultipart(std::string_view content_type, std::string_view body) {
  qv::Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", std::string(content_type));
  req.body.assign(body);
  auto parts = qv::ParseMultipartRequest(req);
  auto boundary = qv::MultipartBoundary(content_type);
  if (!boundary.ok()) {
    if (parts.ok()) Fail("parts without a boundary", std::string(content_type));
    return;
  }
  if (!parts.ok()) return;
  const std::string& b = req.body;
  for (const auto& p : *parts) {
    if (p.data.size() > b.size() || (!p.data.empty() && b.find(p.data) == std::string::npos))
      Fail("part data not from the body", p.name);
  }
  size_t n = parts->size();
  auto exact = qv::ParseMultipart(b, *boundary, n);
  if (!exact.ok() || exact->size() != n) Fail("limit of n refuses n parts", std::to_string(n));
  if (n > 0) {
    auto fewer = qv::ParseMultipart(b, *boundary, n - 1);
    if (fewer.ok() || fewer.status().message() != "multipart: too many parts")
      Fail("limit of n - 1 takes n parts", std::to_string(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckURLEncoded(in);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  CheckMultipart(in.substr(0, nl), in.substr(nl + 1));
  return 0;
}
