// Internals shared by http_server.cpp and websocket_session.cpp only (Beast and Asio
// stay behind these two files; nothing else includes this header).
//
// WorkerPool: the handler threads. It grows on demand up to its thread
// count and lets a thread that found no work for `idle_keep` end, so a burst
// leaves no threads (and their stacks) behind. TryPost refuses a sheddable
// job when as many sheddable jobs already wait as the queue cap allows (the
// server then answers 503); an unsheddable job (portal pages) always queues:
// each connection has at most one request in flight, so the connection cap
// bounds the queue. Post is for the small callbacks of live websockets.
// Threads are detached; Stop waits for the running jobs up to its limit, so
// a stuck handler can never hang the process's exit (the state the threads
// touch is shared-owned).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/websocket_session.hpp"

namespace qv::detail {

// The names the server's threads carry (top, perf, /proc/PID/task/*/comm).
inline constexpr char kIoThreadName[] = "qv-http-io";
inline constexpr char kPoolThreadName[] = "qv-http-pool";

class WorkerPool {
 public:
  // Up to `threads` threads, started as jobs wait; the first `prompt` ones
  // (0: all) at once, each further one only for jobs still waiting
  // `grow_after` later, so that a short burst of quick jobs is taken by the
  // threads there are and only jobs held up by blocked threads (a slow
  // command) widen the pool.
  WorkerPool(int threads, size_t queue_cap, std::chrono::milliseconds idle_keep = std::chrono::seconds(30),
             int prompt = 0, std::chrono::milliseconds grow_after = std::chrono::milliseconds(50))
      : st_(std::make_shared<State>()) {
    st_->max_threads = std::max(1, threads);
    st_->prompt = prompt > 0 ? std::min(prompt, st_->max_threads) : st_->max_threads;
    st_->cap = queue_cap;
    st_->idle_keep = idle_keep;
    st_->grow_after = grow_after;
  }
  ~WorkerPool() { Stop(std::chrono::milliseconds(0)); }

  // False when the job is sheddable and the sheddable queue is full, or the
  // pool stopped.
  bool TryPost(std::function<void()> fn, bool sheddable = true) { return Push(std::move(fn), sheddable); }
  // Never refused for a full queue (still refused after Stop).
  bool Post(std::function<void()> fn) { return Push(std::move(fn), false); }

  // Waits up to `limit` for running jobs to end.
  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock l(st_->mu);
    return st_->done_cv.wait_for(l, limit, [&] { return st_->busy == 0 && st_->q.empty(); });
  }

  // Lets running jobs finish up to `limit` (zero: wait as long as needed);
  // queued jobs that have not started are dropped. True when every thread
  // ended in time.
  bool Stop(std::chrono::milliseconds limit) {
    std::deque<std::function<void()>> dropped;
    bool all = true;
    {
      std::unique_lock l(st_->mu);
      st_->stopped = true;
      dropped.swap(st_->q);
      st_->cv.notify_all();
      st_->probation_cv.notify_all();
      auto done = [&] { return st_->alive == 0; };
      if (limit.count() > 0) {
        all = st_->done_cv.wait_for(l, limit, done);
      } else {
        st_->done_cv.wait(l, done);
      }
    }
    dropped.clear();
    return all;
  }

  // Threads alive now (they come and go with the load).
  int Threads() const {
    std::lock_guard l(st_->mu);
    return st_->alive;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv, done_cv;
    std::condition_variable probation_cv;  // waiting jobs taken or covered
    std::deque<std::function<void()>> q;
    size_t cap = 0;
    size_t bounded = 0;  // queued jobs that may be shed
    int max_threads = 1;
    int prompt = 1;     // threads started as soon as jobs wait
    int probation = 0;  // further threads still waiting to see whether they are needed
    int alive = 0;      // threads started and not yet ended
    int idle = 0;       // threads waiting for a job
    int busy = 0;       // jobs running
    std::chrono::milliseconds idle_keep{30000};
    std::chrono::milliseconds grow_after{50};
    bool stopped = false;
  };

  bool Push(std::function<void()> fn, bool sheddable) {
    std::lock_guard l(st_->mu);
    if (st_->stopped) return false;
    if (sheddable && st_->bounded >= st_->cap) return false;
    if (sheddable) ++st_->bounded;
    st_->q.push_back([fn = std::move(fn), sheddable, st = st_.get()]() mutable {
      if (sheddable) {
        std::lock_guard l2(st->mu);
        --st->bounded;
      }
      fn();
    });
    // A thread more when waiting jobs exceed the idle threads and those on
    // probation; past the prompt ones it takes jobs only after grow_after.
    if (static_cast<size_t>(st_->idle + st_->probation) < st_->q.size() && st_->alive < st_->max_threads) {
      const bool probation = st_->alive >= st_->prompt;
      ++st_->alive;
      if (probation) ++st_->probation;
      std::thread([st = st_, probation] { Run(st, probation); }).detach();
    } else {
      st_->cv.notify_one();
    }
    return true;
  }

  static void Run(std::shared_ptr<State> st, bool probation) {
    pthread_setname_np(pthread_self(), kPoolThreadName);
    std::unique_lock l(st->mu);
    if (probation) {
      const bool unneeded = st->probation_cv.wait_for(
          l, st->grow_after, [&] { return st->stopped || st->q.size() <= static_cast<size_t>(st->idle); });
      --st->probation;
      if (unneeded) {
        --st->alive;
        st->done_cv.notify_all();
        return;
      }
    }
    for (;;) {
      ++st->idle;
      if (st->probation > 0) st->probation_cv.notify_all();
      bool got = st->cv.wait_for(l, st->idle_keep, [&] { return st->stopped || !st->q.empty(); });
      --st->idle;
      if (st->stopped || !got) break;  // stopping, or idle too long
      auto job = std::move(st->q.front());
      st->q.pop_front();
      if (st->probation > 0) st->probation_cv.notify_all();
      ++st->busy;
      l.unlock();
      job();
      job = nullptr;
      l.lock();
      --st->busy;
      if (st->busy == 0 && st->q.empty()) st->done_cv.notify_all();
    }
    --st->alive;
    st->done_cv.notify_all();
  }

  std::shared_ptr<State> st_;
};

// A connection's place under the server's limits (the global cap, the
// per-address cap and, once upgraded, the per-client websocket list); given
// back exactly once, by Release or the destructor.
class ConnTicket {
 public:
  explicit ConnTicket(std::function<void()> release) : release_(std::move(release)) {}
  ~ConnTicket() { Release(); }
  ConnTicket(const ConnTicket&) = delete;
  ConnTicket& operator=(const ConnTicket&) = delete;
  void Release() {
    if (auto f = std::exchange(release_, nullptr)) f();
  }

 private:
  std::function<void()> release_;
};

// What a websocket needs from its server: the I/O context of the lane its
// connection was accepted onto (kept alive by every socket), the handler pool and a live-socket counter.
struct WsEnv {
  std::shared_ptr<boost::asio::io_context> ioc;
  std::shared_ptr<WorkerPool> pool;
  std::shared_ptr<std::atomic<size_t>> live;
  std::shared_ptr<ConnTicket> ticket;  // released when the socket ends
};

class WsSessionImpl;

// Performs the server side of the handshake on a connection whose upgrade
// request has been read, answering with `subprotocol` when not empty.
// Null when the handshake failed (Beast has answered the client), with the
// error in *error.
boost::asio::awaitable<std::shared_ptr<WsSessionImpl>> AcceptWebSocket(
    WsEnv env, boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> req,
    std::string subprotocol, std::string remote_addr, std::chrono::milliseconds handshake_timeout, std::string* error);

// Closes the socket at once (server shutdown); runs on_close inline.
void AbortWebSocket(const std::shared_ptr<WsSessionImpl>& s);
// Drops the socket without a close handshake (its peer may not be reading);
// returns at once, the socket ends on its own I/O thread.
void DropWebSocket(const std::shared_ptr<WsSessionImpl>& s, std::string reason);
std::shared_ptr<WebSocketSession> AsSession(const std::shared_ptr<WsSessionImpl>& s);

}  // namespace qv::detail
