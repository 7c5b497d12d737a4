// Host-name look-ups with a time limit; see resolver.hpp.
#include "network/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qv {

namespace {

// inet_pton needs a NUL-terminated string, so the view is copied first. Only a full IPv6 text
// gives 1; IPv4 literals need no such check, because digits and dots already pass the label rules
// below.
bool IsIPv6Literal(std::string_view name) {
  std::string text(name);
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool LabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// IPv6 literals are accepted before the label walk, since ':' is not a label character. One final
// '.' is dropped before the 253 limit is applied. `label` is the length of the current label and
// `prev` the last character; `prev` starts as '.' so a leading '.' fails. For example, "a..b"
// fails at the second '.' (label 0), "a-.b" fails there (prev '-'), and "-a" fails at its first
// character.
bool IsHostName(std::string_view name) {
  if (IsIPv6Literal(name)) return true;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  char prev = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (!LabelChar(c) || ++label > 63 || (label == 1 && c == '-')) {
      return false;
    }
    prev = c;
  }
  // Catches a trailing '-' and an empty last label, as in "a.." (which becomes "a." after the
  // strip).
  return label > 0 && prev != '-';
}

// AF_UNSPEC asks for both families. No service is given, so ports play no part and only the
// address of each entry is kept.
Result<std::vector<std::string>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Status::Error("resolve " + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(a->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    std::string text(buf);
    // A linear search keeps the first-seen order and drops repeats that come from several entries
    // with one address.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  freeaddrinfo(list);
  if (out.empty()) return Status::Error("resolve " + host + ": no addresses");
  return out;
}

// `pending` is shared by every call of the returned resolver. It counts worker threads still
// running, including those whose callers already timed out.
HostResolver TimedResolver(HostResolver lookup, std::chrono::milliseconds timeout, int max_pending) {
  auto pending = std::make_shared<std::atomic<int>>(0);
  return [lookup = std::move(lookup), timeout, max_pending,
          pending](const std::string& host) -> Result<std::vector<std::string>> {
    if (!IsHostName(host)) return Status::Invalid("resolve " + host + ": invalid host name");
    // fetch_add returns the old value: with max_pending 4 and four workers alive, a fifth call
    // sees 4 and takes its increment back.
    if (pending->fetch_add(1) >= max_pending) {
      pending->fetch_sub(1);
      return Status::Unavailable("resolve " + host + ": too many look-ups pending");
    }
    // Shared with the worker, which may outlive this call.
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<std::vector<std::string>>> answer;
    };
    auto slot = std::make_shared<Slot>();
    // The worker holds its own copies of lookup, host, slot and pending, so after detaching it
    // stays valid when the caller has returned on a timeout.
    std::thread([lookup, host, slot, pending] {
      auto r = lookup(host);
      {
        std::lock_guard l(slot->mu);
        slot->answer.emplace(std::move(r));
      }
      slot->cv.notify_all();
      // The count drops only when the worker ends, so an abandoned look-up keeps its place until
      // getaddrinfo returns.
      pending->fetch_sub(1);
    }).detach();
    std::unique_lock l(slot->mu);
    // The predicate covers an answer stored before the wait began and spurious wake-ups.
    if (!slot->cv.wait_for(l, timeout, [&] { return slot->answer.has_value(); })) {
      return Status::Unavailable("resolve " + host + ": timed out after " + std::to_string(timeout.count()) + " ms");
    }
    return std::move(*slot->answer);
  };
}

HostResolver SystemResolver() { return TimedResolver(LookupHost, std::chrono::seconds(5), 4); }

}  // namespace qv
