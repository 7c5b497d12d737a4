// A TCP peer on 127.0.0.1 that misbehaves the way a far-away cloud or
// update server does: it never accepts, accepts and never answers, answers
// bytes that are no HTTP at all, or starts a good answer and then sends one
// byte now and then for ever. For the outbound calls' time-out and error
// paths; a well-behaved peer is LoopbackServer.
//
// Each connection is served on a thread of its own; the destructor closes
// the listener and every connection and joins the threads (within about
// 50 ms). Connections() counts the connections accepted so far.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class MisbehavingPeer {
 public:
  enum class Mode {
    kNeverAccept,  // listens with a backlog and never accepts: connect succeeds, nothing more
    kSilent,       // accepts, reads the request and never answers
    kGarbage,      // accepts, reads the request, answers bytes that are no HTTP, closes
    kTrickle,      // a 200 reply whose body comes one byte every 200 ms, never ending
  };

  explicit MisbehavingPeer(Mode mode);
  ~MisbehavingPeer();
  MisbehavingPeer(const MisbehavingPeer&) = delete;
  MisbehavingPeer& operator=(const MisbehavingPeer&) = delete;

  bool ok() const { return listener_ >= 0; }
  uint16_t Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>"
  int Connections() const { return accepted_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  const Mode mode_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qv::test
