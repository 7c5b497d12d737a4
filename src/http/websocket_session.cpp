// Live websocket connections over Beast (see websocket_session.hpp for the contract).
//
// Every operation on a socket runs on the socket's strand (the executor its
// TCP socket was accepted with). Send() may be called from any thread: it
// counts the frame against the queue bound, then posts it to the strand.
// At most one data write is in flight; pings may overlap it (Beast allows
// one write and one ping at a time). Three deadlines guard the socket: the
// write timer (armed per frame), the read deadline (moved on by each pong)
// and the handshake/close guard.
#include <future>

#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "http/http_server_internal.hpp"

namespace qv::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

class WsSessionImpl final : public WebSocketSession, public std::enable_shared_from_this<WsSessionImpl> {
 public:
  WsSessionImpl(WsEnv env, beast::tcp_stream stream, std::string remote)
      : env_(std::move(env)),
        ws_(std::move(stream)),
        ping_timer_(ws_.get_executor()),
        read_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()),
        remote_(std::move(remote)) {}

  ~WsSessionImpl() override = default;

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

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
      self->ws_.control_callback(
          [w = std::weak_ptr<WsSessionImpl>(self)](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            if (auto s = w.lock()) s->read_deadline_ = Clock::now() + s->opts_.read_deadline;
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
      if (self->finished_ || self->closing_) return;
      self->closing_ = true;
      // The close frame must go out within the write deadline.
      self->write_timer_.expires_after(self->opts_.write_timeout);
      self->write_timer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->Finish("", 0, false);
      });
      self->ws_.async_close(websocket::close_code(static_cast<uint16_t>(code)),
                            [self](beast::error_code) { self->Finish("", 0, false); });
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
    beast::get_lowest_layer(ws_).socket().close(ignored);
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
      if (!self->pinging_ && !self->closing_) {
        self->pinging_ = true;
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
  websocket::stream<beast::tcp_stream> ws_;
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
  bool started_ = false, finished_ = false, writing_ = false, pinging_ = false, closing_ = false;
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
