// Connection-tracking flush through libnetfilter_conntrack; see conntrack.hpp.
#include "network/conntrack.hpp"

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.hpp"

namespace qv {

namespace {

// An address in unmapped form: 4 bytes for IPv4 (also ::ffff:a.b.c.d),
// 16 for IPv6.
struct Addr {
  // Only the bytes that belong to the family are compared: 4 for AF_INET, 16 otherwise. Family is
  // compared first, so an IPv4 and an IPv6 address never match, even when their leading bytes
  // agree.
  int family = 0;
  unsigned char bytes[16] = {};
  bool operator==(const Addr& o) const {
    return family == o.family && memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
  }
};

Addr FromV6(const void* p) {
  Addr a;
  const auto* b = static_cast<const unsigned char*>(p);
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(b, kMapped, 12) == 0) {
    a.family = AF_INET;
    memcpy(a.bytes, b + 12, 4);
  } else {
    a.family = AF_INET6;
    memcpy(a.bytes, b, 16);
  }
  return a;
}

Addr FromV4(const void* p) {
  Addr a;
  a.family = AF_INET;
  memcpy(a.bytes, p, 4);
  return a;
}

struct DumpState {
  std::vector<Addr> targets;
  // The copies are made in OnFlow. They are destroyed after the delete loop, or on the dump
  // failure path.
  std::vector<nf_conntrack*> matches;  // clones, freed by the caller
};

bool Matches(const nf_conntrack* ct, const std::vector<Addr>& targets) {
  auto any = [&](const Addr& a) {
    for (const auto& t : targets) {
      if (a == t) return true;
    }
    return false;
  };
  uint8_t l3 = nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
  if (l3 == AF_INET) {
    // A flow matches when any of the four tuple addresses (original and reply, source and
    // destination) equals any target. Attributes that are not set are skipped.
    for (auto attr : {ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV4_DST, ATTR_REPL_IPV4_SRC, ATTR_REPL_IPV4_DST}) {
      if (!nfct_attr_is_set(ct, attr)) continue;
      if (any(FromV4(nfct_get_attr(ct, attr)))) return true;
    }
  } else if (l3 == AF_INET6) {
    for (auto attr : {ATTR_ORIG_IPV6_SRC, ATTR_ORIG_IPV6_DST, ATTR_REPL_IPV6_SRC, ATTR_REPL_IPV6_DST}) {
      if (!nfct_attr_is_set(ct, attr)) continue;
      if (any(FromV6(nfct_get_attr(ct, attr)))) return true;
    }
  }
  return false;
}

int OnFlow(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (Matches(ct, st->targets)) {
    // When the clone fails, that flow is left out of the deletion and no error is reported.
    if (nf_conntrack* copy = nfct_clone(ct)) st->matches.push_back(copy);
  }
  // The dump keeps going for every flow, so the whole table is scanned whatever matched.
  return NFCT_CB_CONTINUE;
}

struct HandleCloser {
  void operator()(nfct_handle* h) const { nfct_close(h); }
};

}  // namespace

Result<int> FlushConntrackFor(std::string_view ip_text) {
  return FlushConntrackFor(std::vector<std::string>{std::string(ip_text)});
}

Result<int> FlushConntrackFor(const std::vector<std::string>& ips) {
  DumpState st;
  for (const auto& ip : ips) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      st.targets.push_back(FromV4(buf));
    } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      st.targets.push_back(FromV6(buf));
    } else {
      // The call returns before any socket is opened, and targets parsed so far are dropped.
      return Status::Invalid("ParseAddr(\"" + ip + "\"): unable to parse IP");
    }
  }
  // This is the label for the log lines only: the address itself, or a count such as "3
  // addresses".
  std::string ip = ips.size() == 1 ? ips[0] : std::to_string(ips.size()) + " addresses";

  // The handle is closed on every return path below.
  std::unique_ptr<nfct_handle, HandleCloser> h(nfct_open(CONNTRACK, 0));
  if (!h) {
    Status s = Status::Error(std::string("conntrack netlink dial: ") + strerror(errno));
    log::Warn("firewall: conntrack netlink dial failed", {{"ip", ip}, {"error", s.message()}});
    return s;
  }

  nfct_callback_register(h.get(), NFCT_T_ALL, OnFlow, &st);
  // AF_UNSPEC asks for the IPv4 and IPv6 flows in one dump.
  uint32_t family = AF_UNSPEC;
  if (nfct_query(h.get(), NFCT_Q_DUMP, &family) < 0) {
    Status s = Status::Error(std::string("conntrack dump: ") + strerror(errno));
    log::Warn("firewall: conntrack dump failed", {{"ip", ip}, {"error", s.message()}});
    for (auto* ct : st.matches) nfct_destroy(ct);
    return s;
  }
  // The callback is taken off before the destroy queries, which use the same handle.
  nfct_callback_unregister(h.get());

  int deleted = 0;
  for (auto* ct : st.matches) {
    if (nfct_query(h.get(), NFCT_Q_DESTROY, ct) < 0) {
      // Usually the flow ended between the dump and here.
      log::Debug("firewall: conntrack delete returned error", {{"ip", ip}, {"error", strerror(errno)}});
    } else {
      ++deleted;
    }
    // Each clone is destroyed whether its delete succeeded or not.
    nfct_destroy(ct);
  }
  // When no flow was deleted, nothing is logged and the result is 0.
  if (deleted > 0) log::Info("firewall: flushed conntrack entries", {{"ip", ip}, {"count", deleted}});
  return deleted;
}

}  // namespace qv
