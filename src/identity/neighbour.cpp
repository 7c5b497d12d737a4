// MAC look-up of a client IP from the kernel: an RTM_GETNEIGH dump over a
// raw rtnetlink socket, then /proc/net/arp; and the cache that answers the
// same from memory, kept current by the kernel's neighbour notifications.
#include "identity/neighbour.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/text.hpp"

namespace qv {

namespace {

struct Addr {
  int family = 0;
  unsigned char bytes[16] = {};
  size_t len = 0;
};

// Only literal addresses: anything else (names, options, blanks) is refused.
bool ParseLiteral(std::string_view ip, Addr* out) {
  if (ip.empty() || ip.size() > 45) return false;
  std::string s(ip);
  if (inet_pton(AF_INET, s.c_str(), out->bytes) == 1) {
    out->family = AF_INET;
    out->len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out->bytes) == 1) {
    out->family = AF_INET6;
    out->len = 16;
    return true;
  }
  return false;
}

std::string FormatMAC(const unsigned char* b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

bool AllZero(const unsigned char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Netlink(const Addr& want) {
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return "";
  timeval tv{1, 0};  // the kernel answers at once; never hang a request on it
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return "";

  struct {
    nlmsghdr nh;
    ndmsg nd;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  req.nh.nlmsg_type = RTM_GETNEIGH;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.nd.ndm_family = static_cast<unsigned char>(want.family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return "";

  std::vector<char> buf(32768);
  std::string found;
  while (true) {
    ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return found;
    size_t len = static_cast<size_t>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) return found;
      if (nh->nlmsg_type != RTM_NEWNEIGH || !found.empty()) continue;
      auto* nd = static_cast<ndmsg*>(NLMSG_DATA(nh));
      if (nd->ndm_family != want.family) continue;
      // "ip neigh show" leaves out entries marked NOARP.
      if (nd->ndm_state & NUD_NOARP) continue;
      int alen = static_cast<int>(nh->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ndmsg)));
      const unsigned char* dst = nullptr;
      const unsigned char* ll = nullptr;
      size_t dst_len = 0, ll_len = 0;
      for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
           RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == NDA_DST) {
          dst = static_cast<unsigned char*>(RTA_DATA(a));
          dst_len = RTA_PAYLOAD(a);
        } else if (a->rta_type == NDA_LLADDR) {
          ll = static_cast<unsigned char*>(RTA_DATA(a));
          ll_len = RTA_PAYLOAD(a);
        }
      }
      if (dst == nullptr || dst_len != want.len || std::memcmp(dst, want.bytes, want.len) != 0) continue;
      if (ll == nullptr || ll_len != 6) continue;  // failed or incomplete: no address
      found = FormatMAC(ll);
    }
  }
}

bool ParseMACText(std::string_view s, unsigned char* out) {
  if (s.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i * 3]), lo = hex(s[i * 3 + 1]);
    if (hi < 0 || lo < 0) return false;
    if (i < 5 && s[i * 3 + 2] != ':' && s[i * 3 + 2] != '-') return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

NeighbourCache::Key KeyOf(int family, const unsigned char* bytes, size_t len) {
  NeighbourCache::Key k{};
  k[0] = family == AF_INET ? 4 : 6;
  std::memcpy(k.data() + 1, bytes, len);
  return k;
}

// The fields of one RTM_NEWNEIGH / RTM_DELNEIGH message.
struct NeighMessage {
  bool ok = false;
  NeighbourCache::Key key{};
  int ifindex = 0;
  std::string mac;  // "" when the entry has no usable link-layer address
};

NeighMessage ParseNeigh(const nlmsghdr* nh) {
  NeighMessage m;
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return m;
  const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(nh));
  if (nd->ndm_family != AF_INET && nd->ndm_family != AF_INET6) return m;
  if (nd->ndm_flags & NTF_PROXY) return m;
  size_t want = nd->ndm_family == AF_INET ? 4 : 16;
  int alen = static_cast<int>(nh->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ndmsg)));
  const unsigned char* dst = nullptr;
  const unsigned char* ll = nullptr;
  size_t ll_len = 0;
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
    if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == want) {
      dst = static_cast<const unsigned char*>(RTA_DATA(a));
    } else if (a->rta_type == NDA_LLADDR) {
      ll = static_cast<const unsigned char*>(RTA_DATA(a));
      ll_len = RTA_PAYLOAD(a);
    }
  }
  if (dst == nullptr) return m;
  m.ok = true;
  m.key = KeyOf(nd->ndm_family, dst, want);
  m.ifindex = nd->ndm_ifindex;
  // The same rule as the dump: NOARP entries are not shown, failed and
  // incomplete ones carry no address.
  if (!(nd->ndm_state & NUD_NOARP) && ll != nullptr && ll_len == 6) m.mac = FormatMAC(ll);
  return m;
}

}  // namespace

namespace neighbour {

std::string FromNetlink(std::string_view ip) {
  Addr a;
  if (!ParseLiteral(ip, &a)) return "";
  return Netlink(a);
}

std::string FromArpText(std::string_view text, std::string_view ip) {
  Addr want;
  if (!ParseLiteral(ip, &want) || want.family != AF_INET) return "";
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (header) {  // "IP address HW type Flags HW address Mask Device"
      header = false;
      if (line.substr(0, 2) == "IP") continue;
    }
    auto f = Fields(line);
    if (f.size() < 4) continue;
    Addr got;
    // The address must be the whole first field: 10.0.0.1 never matches 10.0.0.10.
    if (!ParseLiteral(f[0], &got) || got.family != AF_INET || std::memcmp(got.bytes, want.bytes, 4) != 0) continue;
    unsigned long flags = std::strtoul(std::string(f[2]).c_str(), nullptr, 16);
    if ((flags & 0x2) == 0) continue;  // ATF_COM unset: incomplete entry
    unsigned char mac[6];
    if (!ParseMACText(f[3], mac) || AllZero(mac, 6)) continue;
    return FormatMAC(mac);
  }
  return "";
}

std::string FromArpFile(std::string_view ip, const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return FromArpText(ss.str(), ip);
}

}  // namespace neighbour

namespace {

// The interface a probe of `target` goes out on: the first one up, not the
// loopback, whose IPv4 subnet holds the target (and that is not the target
// itself), with its own address and MAC.
struct ProbeLink {
  int ifindex = 0;
  in_addr self{};
  unsigned char mac[6] = {};
};

bool LinkFor(const in_addr& target, ProbeLink* out) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  std::string name;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    const in_addr m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr;
    if (m.s_addr == 0 || a.s_addr == target.s_addr) continue;
    if ((a.s_addr & m.s_addr) != (target.s_addr & m.s_addr)) continue;
    name = i->ifa_name;
    out->self = a;
    break;
  }
  bool have_mac = false;
  for (ifaddrs* i = all; i != nullptr && !name.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || name != i->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen != 6) break;
    std::memcpy(out->mac, ll->sll_addr, 6);
    out->ifindex = ll->sll_ifindex;
    have_mac = true;
    break;
  }
  freeifaddrs(all);
  return have_mac && out->ifindex > 0;
}

// An Ethernet/IPv4 ARP packet, as it is on the wire.
struct __attribute__((packed)) ArpPacket {
  uint16_t htype, ptype;
  uint8_t hlen, plen;
  uint16_t op;
  unsigned char sha[6];
  unsigned char spa[4];
  unsigned char tha[6];
  unsigned char tpa[4];
};
static_assert(sizeof(ArpPacket) == 28);

}  // namespace

namespace neighbour {

LinkAnswer ProbeIPv4(std::string_view ip, std::string_view mac, const ProbeOptions& options) {
  in_addr target{};
  unsigned char want[6];
  const std::string ip_text(ip);
  if (inet_pton(AF_INET, ip_text.c_str(), &target) != 1 || !ParseMACText(mac, want)) return LinkAnswer::kUnknown;
  ProbeLink link;
  if (!LinkFor(target, &link)) return LinkAnswer::kUnknown;
  Fd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
  if (fd.get() < 0) return LinkAnswer::kUnknown;
  sockaddr_ll local{};
  local.sll_family = AF_PACKET;
  local.sll_protocol = htons(ETH_P_ARP);
  local.sll_ifindex = link.ifindex;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return LinkAnswer::kUnknown;

  ArpPacket req{};
  req.htype = htons(1);
  req.ptype = htons(ETH_P_IP);
  req.hlen = 6;
  req.plen = 4;
  req.op = htons(1);
  std::memcpy(req.sha, link.mac, 6);
  std::memcpy(req.spa, &link.self, 4);
  std::memcpy(req.tpa, &target, 4);
  sockaddr_ll to = local;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);

  using Clock = std::chrono::steady_clock;
  bool sent_any = false;
  for (int attempt = 0; attempt < std::max(1, options.attempts); ++attempt) {
    if (sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof req) {
      sent_any = true;
    }
    const Clock::time_point until = Clock::now() + options.interval;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd.get(), POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ArpPacket got{};
      sockaddr_ll from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          recvfrom(fd.get(), &got, sizeof got, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < static_cast<ssize_t>(sizeof got) || from.sll_pkttype == PACKET_OUTGOING) continue;
      if (ntohs(got.htype) != 1 || ntohs(got.ptype) != ETH_P_IP || got.hlen != 6 || got.plen != 4) continue;
      // A reply, or the device's own request: either says it holds ip.
      if (std::memcmp(got.spa, &target, 4) == 0 && std::memcmp(got.sha, want, 6) == 0) return LinkAnswer::kAnswers;
    }
  }
  return sent_any ? LinkAnswer::kSilent : LinkAnswer::kUnknown;
}

}  // namespace neighbour

std::string MACFromIP(std::string_view ip) {
  Addr a;
  if (!ParseLiteral(ip, &a)) return "";
  std::string mac = Netlink(a);
  if (!mac.empty()) return mac;
  if (a.family != AF_INET) return "";
  return neighbour::FromArpFile(ip);
}

}  // namespace qv

namespace qv {

size_t NeighbourCache::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : k) h = (h ^ c) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

NeighbourCache::NeighbourCache() : NeighbourCache(Options{}) {}

NeighbourCache::NeighbourCache(Options options) : options_(options) {
  if (options_.capacity == 0) options_.capacity = 1;
  if (options_.direct == nullptr) options_.direct = [](std::string_view ip) { return MACFromIP(ip); };
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ >= 0) {
    // Room for a burst of changes (a bed of hundreds of clients arriving);
    // an overrun is noticed (ENOBUFS) and mended by a fresh dump.
    int size = 1 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_NEIGH;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // Without notifications every answer is a direct look-up, as before.
  if (fd_ >= 0 && wake_ >= 0) {
    live_ = true;
    reader_ = std::thread([this] { Run(); });
  }
}

NeighbourCache::~NeighbourCache() {
  if (reader_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    reader_.join();
  }
  if (fd_ >= 0) close(fd_);
  if (wake_ >= 0) close(wake_);
}

NeighbourCache& NeighbourCache::Shared() {
  // Never destroyed: request threads may still ask while the process exits.
  static NeighbourCache* cache = new NeighbourCache();
  return *cache;
}

bool NeighbourCache::RequestDump() {
  struct {
    nlmsghdr nh;
    ndmsg nd;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  req.nh.nlmsg_type = RTM_GETNEIGH;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = ++dump_seq_;
  req.nd.ndm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd_, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

void NeighbourCache::Run() {
  std::vector<char> buf(65536);
  bool dumping = RequestDump();
  bool resync = false;  // a dump is owed once the running one ends
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // With a dump owed (its request failed), try again every 100 ms.
    bool owed = !dumping && (resync || !Synced());
    int ready = poll(fds, 2, owed ? 100 : -1);
    if (ready < 0 && errno != EINTR) {
      // Nothing would keep the entries current any more: answer directly.
      std::unique_lock lock(mu_);
      live_ = false;
      table_.clear();
      synced_.store(false, std::memory_order_release);
      return;
    }
    if (fds[1].revents) return;
    if (owed) {
      resync = false;
      dumping = RequestDump();
    }
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    while (true) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == ENOBUFS) {
          // Notifications were lost: forget everything and read the table again.
          {
            std::unique_lock lock(mu_);
            table_.clear();
            ++changes_;
          }
          synced_.store(false, std::memory_order_release);
          resyncs_.fetch_add(1, std::memory_order_relaxed);
          if (dumping)
            resync = true;
          else
            dumping = RequestDump();
          continue;
        }
        break;  // EAGAIN: all read
      }
      size_t len = static_cast<size_t>(n);
      for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
        if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) {
          if (nh->nlmsg_seq != dump_seq_) continue;
          dumping = false;
          if (nh->nlmsg_type == NLMSG_ERROR) continue;  // retried from the loop
          if (resync) {
            resync = false;
            dumping = RequestDump();
          } else {
            synced_.store(true, std::memory_order_release);
          }
          continue;
        }
        if (nh->nlmsg_type == RTM_NEWNEIGH || nh->nlmsg_type == RTM_DELNEIGH) Apply(nh);
      }
    }
  }
}

void NeighbourCache::Apply(const void* message) {
  const auto* nh = static_cast<const nlmsghdr*>(message);
  NeighMessage m = ParseNeigh(nh);
  if (!m.ok) return;
  if (nh->nlmsg_type == RTM_NEWNEIGH && !m.mac.empty()) {
    Put(m.key, Entry{std::move(m.mac), m.ifindex, std::chrono::steady_clock::now()}, nullptr);
    return;
  }
  // Removed, or no longer has an address: the next question looks it up.
  std::unique_lock lock(mu_);
  ++changes_;
  auto it = table_.find(m.key);
  if (it != table_.end() && (it->second.ifindex == 0 || it->second.ifindex == m.ifindex)) table_.erase(it);
}

void NeighbourCache::Put(const Key& key, Entry entry, const uint64_t* asked_at) {
  std::unique_lock lock(mu_);
  if (asked_at == nullptr) {
    ++changes_;
  } else if (!live_ || *asked_at != changes_) {
    // A direct answer is kept only while notifications would correct it, and
    // only when none arrived during the look-up (it might be older than they).
    return;
  }
  auto [it, added] = table_.try_emplace(key, entry);
  if (!added) {
    // A direct answer never replaces what a notification put there.
    if (asked_at == nullptr || it->second.mac.empty()) it->second = std::move(entry);
    return;
  }
  if (table_.size() > options_.capacity) EvictLocked();
}

void NeighbourCache::EvictLocked() {
  // Remembered absences first, then the entries changed longest ago, down
  // to 7/8 of the cap so that eviction is rare work.
  size_t target = options_.capacity - options_.capacity / 8;
  for (auto it = table_.begin(); it != table_.end() && table_.size() > target;)
    it = it->second.mac.empty() ? table_.erase(it) : std::next(it);
  if (table_.size() <= target) return;
  std::vector<std::pair<std::chrono::steady_clock::time_point, Key>> ages;
  ages.reserve(table_.size());
  for (const auto& [k, e] : table_) ages.emplace_back(e.stamp, k);
  size_t drop = table_.size() - target;
  std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(drop - 1), ages.end());
  for (size_t i = 0; i < drop; ++i) table_.erase(ages[i].second);
}

std::string NeighbourCache::Cached(std::string_view ip) const {
  Addr a;
  if (!ParseLiteral(ip, &a)) return "";
  Key key = KeyOf(a.family, a.bytes, a.len);
  std::shared_lock lock(mu_);
  auto it = table_.find(key);
  return it == table_.end() ? "" : it->second.mac;
}

std::string NeighbourCache::MACOf(std::string_view ip) {
  Addr a;
  if (!ParseLiteral(ip, &a)) return "";
  Key key = KeyOf(a.family, a.bytes, a.len);
  auto now = std::chrono::steady_clock::now();
  uint64_t asked_at = 0;
  {
    std::shared_lock lock(mu_);
    auto it = table_.find(key);
    if (it != table_.end() && (!it->second.mac.empty() || now - it->second.stamp < options_.negative_ttl)) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return it->second.mac;
    }
    asked_at = changes_;
  }
  direct_.fetch_add(1, std::memory_order_relaxed);
  std::string mac = options_.direct(ip);
  // An absence is only remembered once the whole table has been read.
  if (!mac.empty() || Synced()) Put(key, Entry{mac, 0, now}, &asked_at);
  return mac;
}

NeighbourCache::Stats NeighbourCache::GetStats() const {
  Stats s;
  {
    std::shared_lock lock(mu_);
    s.entries = table_.size();
  }
  s.hits = hits_.load(std::memory_order_relaxed);
  s.direct = direct_.load(std::memory_order_relaxed);
  s.resyncs = resyncs_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace qv
