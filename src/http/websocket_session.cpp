// Live websocket connections over Beast (see websocket_session.hpp for the contract).
//
// Every operation on a socket runs on the socket's strand (the executor its
// TCP socket was accepted with). Send() may be called from any thread: it
// counts the frame against the queue bound, then posts it to the strand.
// At most one data write is in flight; pings may overlap it (Beast allows
// one write and one ping at a time). Three deadlines guard the socket: the
// write timer (armed per frame), the read deadline (moved on by each pong)
// and the handshake/close guard.
//
// Beast reads control frames and empty continuation frames inside its own
// read loop, unseen by the session, so the payload limit alone bounds no
// message's cost. Under the websocket sits a byte-counting layer (the TCP
// stream's rate policy): every byte read from the socket, frame headers
// included, is charged to the message being read; the charge starts again
// when a message is complete, and pongs to our pings (and a client's pings,
// one a second) are given back. A message whose charge reaches its budget
// gets no more bytes and its socket a 1008 close.
#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <utility>

#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "http/http_server_internal.hpp"

namespace qv::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// What one inbound message may cost in header bytes beyond its payload: a
// masked client frame carries 6 to 14 header bytes, so a message of a few
// hundred frames still fits.
constexpr size_t kWsFrameHeaderAllowance = 2048;
// A masked client control frame carries 6 header bytes (payload <= 125).
constexpr size_t kWsControlHeaderBytes = 6;
// After a budget close, the time the close frame gets before the socket goes.
constexpr std::chrono::milliseconds kWsViolationGrace{500};

// The rate policy of a websocket's TCP stream: charges each read to the
// message being read and, once the budget is spent, lets nothing more in
// and calls on_spent once. All calls run on the socket's strand.
class WsReadBudget {
 public:
  void Arm(size_t limit, std::function<void()> on_spent) {
    limit_ = limit;
    on_spent_ = std::move(on_spent);
  }
  // A message is complete: the next one starts with a full budget.
  void MessageDone() {
    used_ = 0;
    since_.reset();
  }
  // Gives back the bytes of a control frame that is no part of a message.
  void Credit(size_t n) {
    used_ = n >= used_ ? 0 : used_ - n;
    if (used_ == 0) since_.reset();
  }
  // Since when bytes of an unfinished message have been charged, if any.
  std::optional<Clock::time_point> PendingSince() const { return since_; }
  size_t used() const { return used_; }

 private:
  friend class beast::rate_policy_access;
  size_t available_read_bytes() {
    if (used_ < limit_) return limit_ - used_;
    if (auto f = std::exchange(on_spent_, nullptr)) f();
    return 0;
  }
  size_t available_write_bytes() const { return std::numeric_limits<size_t>::max(); }
  void transfer_read_bytes(size_t n) {
    if (n > 0 && used_ == 0) since_ = Clock::now();
    used_ += n;
  }
  void transfer_write_bytes(size_t) {}
  void on_timer() {}

  size_t limit_ = std::numeric_limits<size_t>::max();
  size_t used_ = 0;
  std::optional<Clock::time_point> since_;
  std::function<void()> on_spent_;
};

using WsTcpStream = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, WsReadBudget>;

class WsSessionImpl final : public WebSocketSession, public std::enable_shared_from_this<WsSessionImpl> {
 public:
  WsSessionImpl(WsEnv env, beast::tcp_stream stream, std::string remote)
      : env_(std::move(env)),
        ws_(WsReadBudget{}, stream.release_socket()),
        ping_timer_(ws_.get_executor()),
        read_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()),
        remote_(std::move(remote)) {}

  ~WsSessionImpl() override = default;

  websocket::stream<WsTcpStream>& ws() { return ws_; }

  void Start(const WsOptions& opts, MessageFn on_message, CloseFn on_close) override {
    max_queue_.store(opts.max_queue);
    max_queue_bytes_.store(opts.max_queue_bytes);
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), opts, on_message = std::move(on_message),
                                        on_close = std::move(on_close)]() mutable {
      self->opts_ = opts;
      self->on_message_ = std::move(on_message);
      self->on_close_ = std::move(on_close);
      if (self->finished_) {  // died between upgrade and Start
        self->RunOnClose();
        return;
      }
      self->started_ = true;
      self->ws_.read_message_max(opts.max_message);
      self->budget().Arm(opts.max_message + kWsFrameHeaderAllowance, [w = std::weak_ptr<WsSessionImpl>(self)] {
        if (auto s = w.lock())
          asio::post(s->ws_.get_executor(), [s] { s->CloseForPolicy("message over its byte budget"); });
      });
      self->ws_.control_callback(
          [w = std::weak_ptr<WsSessionImpl>(self)](websocket::frame_type kind, beast::string_view payload) {
            auto s = w.lock();
            if (!s) return;
            s->OnControlFrame(kind, payload.size());
          });
      self->read_deadline_ = Clock::now() + opts.read_deadline;
      self->ArmReadTimer();
      self->ArmPing();
      self->ReadNext();
      if (!self->q_.empty() && !self->writing_) self->WriteNext();
    });
  }

  bool Send(std::shared_ptr<const std::string> text) override {
    if (!open_.load()) return false;
    const size_t bytes = text->size();
    const size_t cap = max_queue_.load();
    const size_t cap_bytes = max_queue_bytes_.load();
    size_t before_bytes = queued_bytes_.fetch_add(bytes);
    if (queued_.fetch_add(1) >= cap || (before_bytes > 0 && before_bytes + bytes > cap_bytes)) {
      queued_.fetch_sub(1);
      queued_bytes_.fetch_sub(bytes);
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Finish("send queue full", 0, false, true); });
      return false;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->finished_) {
        self->Dequeued(text->size());
        return;
      }
      self->q_.push_back(std::move(text));
      if (!self->writing_ && self->started_) self->WriteNext();
    });
    return true;
  }

  void Close(int code) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code] {
      // The close frame must go out within the write deadline.
      self->CloseWithin(code, "", self->opts_.write_timeout);
    });
  }

  bool IsOpen() const override { return open_.load(); }
  const std::string& RemoteAddr() const override { return remote_; }

  void SetMaxQueue(size_t n) { max_queue_.store(n); }

  void Dequeued(size_t bytes) {
    queued_.fetch_sub(1);
    queued_bytes_.fetch_sub(bytes);
  }

  // Ends the socket (strand only). error "" is a clean end.
  void Finish(std::string error, int code, bool by_peer, bool write_failed = false) {
    if (finished_) return;
    finished_ = true;
    open_.store(false);
    beast::error_code ignored;
    ping_timer_.cancel();
    read_timer_.cancel();
    write_timer_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();  // the socket and a read held back by the budget
    close_info_ = WsCloseInfo{code, std::move(error), by_peer, write_failed};
    for (const auto& f : q_) Dequeued(f->size());
    q_.clear();
    if (env_.live) env_.live->fetch_sub(1);
    if (env_.ticket) env_.ticket->Release();  // its place under the server's limits
    if (!started_) return;                    // Start() will report it
    if (!env_.pool || !env_.pool->Post([self = shared_from_this()] { self->RunOnClose(); })) RunOnClose();
  }

  void RunOnClose() {
    CloseFn fn;
    {
      std::lock_guard l(close_mu_);
      fn = std::move(on_close_);
      on_close_ = nullptr;
    }
    if (fn) fn(close_info_);
  }

  void MarkLive() {
    open_.store(true);
    if (env_.live) env_.live->fetch_add(1);
  }

 private:
  WsReadBudget& budget() { return beast::get_lowest_layer(ws_).rate_policy(); }

  // Sends a close frame with `code` and ends the socket when the close
  // handshake is done or `grace` has passed, reporting `error` (strand only).
  void CloseWithin(int code, std::string error, std::chrono::milliseconds grace) {
    if (finished_ || closing_) return;
    closing_ = true;
    close_error_ = std::move(error);
    write_timer_.expires_after(grace);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Finish(self->close_error_, 0, false);
    });
    ws_.async_close(websocket::close_code(static_cast<uint16_t>(code)),
                    [self = shared_from_this()](beast::error_code) { self->Finish(self->close_error_, 0, false); });
  }

  // A message spent its byte budget or stayed unfinished too long: no more
  // of it is read (the budget holds the reads back) and the peer gets 1008.
  void CloseForPolicy(std::string reason) {
    if (finished_ || closing_) return;
    log::Warn("ws: closing a socket whose message broke its bounds",
              {{"remote", remote_}, {"reason", reason}, {"bytes", budget().used()}});
    CloseWithin(static_cast<int>(websocket::close_code::policy_error), std::move(reason),
                std::min(opts_.write_timeout, kWsViolationGrace));
  }

  // Pongs answer our pings and move the read deadline on; their bytes, and
  // those of a client's pings up to one a second, are no part of a message.
  void OnControlFrame(websocket::frame_type kind, size_t payload) {
    const auto now = Clock::now();
    if (kind == websocket::frame_type::pong) {
      read_deadline_ = now + opts_.read_deadline;
      // Each ping's pong is given back once, also when a busy machine sent
      // the next ping before the last pong came; a pong nobody asked for
      // counts against the message.
      if (pings_unanswered_ > 0) {
        --pings_unanswered_;
        budget().Credit(kWsControlHeaderBytes + payload);
      }
    } else if (kind == websocket::frame_type::ping) {
      if (now - last_ping_credit_ >= std::chrono::seconds(1)) {
        last_ping_credit_ = now;
        budget().Credit(kWsControlHeaderBytes + payload);
      }
    }
  }

  void ArmReadTimer() {
    read_timer_.expires_at(read_deadline_);
    read_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->finished_) return;
      if (Clock::now() < self->read_deadline_) {
        self->ArmReadTimer();  // a pong moved the deadline on
        return;
      }
      self->Finish("read deadline passed", 0, false);
    });
  }

  void ArmPing() {
    ping_timer_.expires_after(opts_.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->finished_) return;
      if (auto since = self->budget().PendingSince(); since && Clock::now() - *since >= self->opts_.read_deadline) {
        self->CloseForPolicy("message unfinished past the read deadline");
        return;
      }
      if (!self->pinging_ && !self->closing_) {
        self->pinging_ = true;
        ++self->pings_unanswered_;
        self->ws_.async_ping({}, [self](beast::error_code ec2) {
          self->pinging_ = false;
          if (ec2) self->Finish("ping: " + ec2.message(), 0, false);
        });
      }
      self->ArmPing();
    });
  }

  void ReadNext() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->finished_) return;
      if (ec) {
        if (ec == websocket::error::closed) {
          auto reason = self->ws_.reason();
          self->Finish("", reason.code, true);
        } else {
          self->Finish(ec.message(), 0, false);
        }
        return;
      }
      self->budget().MessageDone();
      if (!self->on_message_) {
        self->rbuf_.consume(self->rbuf_.size());
        self->ReadNext();
        return;
      }
      std::string text = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      // Frames are handled one at a time on the handler pool; the next read
      // starts when the handler is done.
      auto run = [self, text = std::move(text)] {
        self->on_message_(text);
        asio::post(self->ws_.get_executor(), [self] {
          if (!self->finished_) self->ReadNext();
        });
      };
      if (!self->env_.pool || !self->env_.pool->Post(run)) self->Finish("server stopping", 0, false);
    });
  }

  void WriteNext() {
    if (q_.empty() || finished_ || closing_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    write_timer_.expires_after(opts_.write_timeout);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->writing_) self->Finish("write deadline passed", 0, false, true);
    });
    ws_.text(true);
    auto frame = q_.front();
    ws_.async_write(asio::buffer(*frame), [self = shared_from_this(), frame](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->write_timer_.cancel();
      if (self->finished_) return;
      self->q_.pop_front();
      self->Dequeued(frame->size());
      if (ec) {
        self->Finish("write: " + ec.message(), 0, false, true);
        return;
      }
      self->WriteNext();
    });
  }

  WsEnv env_;
  websocket::stream<WsTcpStream> ws_;
  asio::steady_timer ping_timer_, read_timer_, write_timer_;
  std::string remote_;
  WsOptions opts_;
  MessageFn on_message_;
  std::mutex close_mu_;
  CloseFn on_close_;
  WsCloseInfo close_info_;
  beast::flat_buffer rbuf_;
  std::deque<std::shared_ptr<const std::string>> q_;
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<size_t> max_queue_{WsOptions{}.max_queue};
  std::atomic<size_t> max_queue_bytes_{WsOptions{}.max_queue_bytes};
  std::atomic<bool> open_{false};
  Clock::time_point read_deadline_{};
  // Strand-only state.
  Clock::time_point last_ping_credit_{};
  std::string close_error_;  // what a close we started reports
  bool started_ = false, finished_ = false, writing_ = false, pinging_ = false, closing_ = false;
  size_t pings_unanswered_ = 0;  // pings sent whose pongs have not come yet
};

asio::awaitable<std::shared_ptr<WsSessionImpl>> AcceptWebSocket(WsEnv env, beast::tcp_stream stream,
                                                                http::request<http::string_body> req,
                                                                std::string subprotocol, std::string remote_addr,
                                                                std::chrono::milliseconds handshake_timeout,
                                                                std::string* error) {
  stream.expires_never();
  auto s = std::make_shared<WsSessionImpl>(std::move(env), std::move(stream), std::move(remote_addr));
  auto& ws = s->ws();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(1024);
  ws.set_option(websocket::stream_base::decorator([sub = std::move(subprotocol)](websocket::response_type& r) {
    if (!sub.empty()) r.set(http::field::sec_websocket_protocol, sub);
  }));
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    *error = ec.message();
    co_return nullptr;
  }
  s->MarkLive();
  co_return s;
}

void AbortWebSocket(const std::shared_ptr<WsSessionImpl>& s) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::dispatch(s->ws().get_executor(), [s, done] {
    s->Finish("server shutdown", 0, false);
    done->set_value();
  });
  f.wait_for(std::chrono::seconds(2));
}

void DropWebSocket(const std::shared_ptr<WsSessionImpl>& s, std::string reason) {
  asio::post(s->ws().get_executor(),
             [s, reason = std::move(reason)]() mutable { s->Finish(std::move(reason), 0, false); });
}

std::shared_ptr<WebSocketSession> AsSession(const std::shared_ptr<WsSessionImpl>& s) { return s; }

}  // namespace qv::detail
