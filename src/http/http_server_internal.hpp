// Internals shared by http_server.cpp and websocket_session.cpp only (Beast and Asio
// stay behind these two files; nothing else includes this header).
//
// WorkerPool: the handler threads. TryPost is bounded (a full queue refuses,
// so the server answers 503 instead of piling work up); Post is for the
// small callbacks of live websockets. Threads are detached when a shutdown
// deadline passes with a handler still running, so a stuck handler can never
// hang the process's exit; the state they touch is shared-owned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/websocket_session.hpp"

namespace qv::detail {

class WorkerPool {
 public:
  WorkerPool(int threads, size_t queue_cap) : st_(std::make_shared<State>()) {
    st_->cap = queue_cap;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([st = st_] { Run(st); });
  }
  ~WorkerPool() { Stop(std::chrono::milliseconds(0)); }

  // Bounded: false when the queue is full or the pool stopped.
  bool TryPost(std::function<void()> fn) { return Push(std::move(fn), true); }
  // Unbounded (still refused after Stop).
  bool Post(std::function<void()> fn) { return Push(std::move(fn), false); }

  // Waits up to `limit` for running jobs (also of detached threads) to end.
  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock l(st_->mu);
    return st_->done_cv.wait_for(l, limit, [&] { return st_->alive == 0; });
  }

  // Lets running jobs finish up to `limit` (zero: wait as long as needed);
  // queued jobs that have not started are dropped. True when every thread
  // ended in time.
  bool Stop(std::chrono::milliseconds limit) {
    std::deque<std::function<void()>> dropped;
    {
      std::unique_lock l(st_->mu);
      if (st_->stopped && threads_.empty()) return true;
      st_->stopped = true;
      dropped.swap(st_->q);
      st_->cv.notify_all();
      if (limit.count() > 0) {
        st_->done_cv.wait_for(l, limit, [&] { return st_->alive == 0; });
      } else {
        st_->done_cv.wait(l, [&] { return st_->alive == 0; });
      }
    }
    dropped.clear();
    bool all = true;
    {
      std::lock_guard l(st_->mu);
      all = st_->alive == 0;
    }
    for (auto& t : threads_) {
      if (all)
        t.join();
      else
        t.detach();
    }
    threads_.clear();
    return all;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv, done_cv;
    std::deque<std::function<void()>> q;
    size_t cap = 0;
    size_t bounded = 0;  // queued jobs that came through TryPost
    bool stopped = false;
    int alive = 0;
  };
  struct Job {
    std::function<void()> fn;
    bool bounded;
  };

  bool Push(std::function<void()> fn, bool bounded) {
    std::lock_guard l(st_->mu);
    if (st_->stopped) return false;
    if (bounded && st_->bounded >= st_->cap) return false;
    if (bounded) ++st_->bounded;
    st_->q.push_back([fn = std::move(fn), bounded, st = st_.get()]() mutable {
      if (bounded) {
        std::lock_guard l2(st->mu);
        --st->bounded;
      }
      fn();
    });
    st_->cv.notify_one();
    return true;
  }

  static void Run(std::shared_ptr<State> st) {
    {
      std::lock_guard l(st->mu);
      ++st->alive;
    }
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(st->mu);
        st->cv.wait(l, [&] { return st->stopped || !st->q.empty(); });
        if (st->stopped) break;
        job = std::move(st->q.front());
        st->q.pop_front();
      }
      job();
    }
    std::lock_guard l(st->mu);
    --st->alive;
    st->done_cv.notify_all();
  }

  std::shared_ptr<State> st_;
  std::vector<std::thread> threads_;
};

// What a websocket needs from its server: the I/O context (kept alive by
// every socket), the handler pool and a live-socket counter.
struct WsEnv {
  std::shared_ptr<boost::asio::io_context> ioc;
  std::shared_ptr<WorkerPool> pool;
  std::shared_ptr<std::atomic<size_t>> live;
};

class WsSessionImpl;

// Performs the server side of the handshake on a connection whose upgrade
// request has been read, answering with `subprotocol` when not empty.
// Null when the handshake failed (Beast has answered the client).
boost::asio::awaitable<std::shared_ptr<WsSessionImpl>> AcceptWebSocket(
    WsEnv env, boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> req,
    std::string subprotocol, std::string remote_addr, std::chrono::milliseconds handshake_timeout);

// Closes the socket at once (server shutdown); runs on_close inline.
void AbortWebSocket(const std::shared_ptr<WsSessionImpl>& s);
std::shared_ptr<WebSocketSession> AsSession(const std::shared_ptr<WsSessionImpl>& s);

}  // namespace qv::detail
