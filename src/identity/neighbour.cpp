// MAC look-up of a client IP from the kernel: an RTM_GETNEIGH dump over a
// raw rtnetlink socket, then /proc/net/arp. Nothing is spawned, so the
// portal's hot path (every probe, every page) costs one small syscall round.
#include "identity/neighbour.hpp"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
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

std::string MACFromIP(std::string_view ip) {
  Addr a;
  if (!ParseLiteral(ip, &a)) return "";
  std::string mac = Netlink(a);
  if (!mac.empty()) return mac;
  if (a.family != AF_INET) return "";
  return neighbour::FromArpFile(ip);
}

}  // namespace qv
