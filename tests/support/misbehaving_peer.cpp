// The misbehaving TCP peer (misbehaving_peer.hpp).
#include "support/misbehaving_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qv::test {
namespace {

// Every poll waits at most this long, so each loop rechecks stop_ at least every 50 ms. That
// bounds how long the destructor waits for its joins.
constexpr int kSliceMs = 50;

// Waits up to one slice for fd to become readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kSliceMs) > 0;
}

}  // namespace

// Binds port 0 on loopback and reads the chosen port back with getsockname. On any failure
// listener_ stays -1, ok() is false and no thread starts.
MisbehavingPeer::MisbehavingPeer(Mode mode) : mode_(mode) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(a.sin_port);
  // kNeverAccept starts no acceptor: the backlog of 16 lets the kernel complete connects that
  // nobody accepts.
  if (mode_ != Mode::kNeverAccept) acceptor_ = std::thread([this] { AcceptLoop(); });
}

MisbehavingPeer::~MisbehavingPeer() {
  // stop_ comes first so the acceptor and every Serve loop leave within one slice. The acceptor is
  // joined before threads_ so none is added during those joins, and descriptors are closed only
  // after every thread has ended.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : conns_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

std::string MisbehavingPeer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void MisbehavingPeer::AcceptLoop() {
  while (!stop_) {
    if (!Readable(listener_)) continue;
    // Reached only after poll saw the listener readable, so the loop never blocks past one slice
    // and keeps checking stop_.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard l(mu_);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void MisbehavingPeer::Serve(int fd) {
  // Reads what the client sends until the blank line that ends its headers
  // (or a pause), as a real server would before it answers.
  std::string request;
  // Ends at the blank line, at the first pause once some bytes have come, on close, or on stop. A
  // client that sends nothing keeps it waiting until stop.
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
    if (!Readable(fd)) {
      if (!request.empty()) break;
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 or an error means the client closed or failed: the thread ends without answering.
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  switch (mode_) {
    case Mode::kNeverAccept:
    case Mode::kSilent:
      while (!stop_) {
        // Read and drop whatever else comes, never answer.
        if (Readable(fd)) {
          char buf[4096];
          if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
      }
      return;
    case Mode::kGarbage: {
      // Embedded zero bytes make sizeof, not strlen, give the length; minus 1 drops the
      // terminating NUL.
      static const char kNoise[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http \x00\xff\xfe garbage\r\n\r\n";
      (void)::send(fd, kNoise, sizeof kNoise - 1, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    case Mode::kTrickle: {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{\"ok\":true,\"pad\":\"";
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        // Bytes are timed from `next`, not from the sleeps, so 10 ms sleeps add no drift to the
        // 200 ms pace and stop_ is still checked often.
        if (std::chrono::steady_clock::now() >= next) {
          if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) return;
          next += std::chrono::milliseconds(200);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs / 5));
      }
      return;
    }
  }
}

}  // namespace qv::test
