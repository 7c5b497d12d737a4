// The HTTP/1.1 server: Beast parsing over Asio sockets, one coroutine per
// connection on its own strand, handlers on the bounded worker pool.
//
// A connection goes: wait for the first byte (read_timeout for a new
// connection, idle_timeout between requests) -> head and body within
// read_timeout -> handler on the pool -> answer within write_timeout ->
// again, or close. Connections waiting for their next request are "idle"
// and are closed first at shutdown; the others finish their request.
#include "http/http_server.hpp"

#include <list>
#include <optional>
#include <set>

#include <boost/beast/websocket.hpp>

#include "http/http_server_internal.hpp"
#include "core/log.hpp"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return v6.to_v4().to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

// One connection's state as seen by Shutdown.
struct ConnState {
  asio::any_io_executor ex;
  beast::tcp_stream* stream = nullptr;
  bool idle = true;  // strand-only
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpServerOptions opts;
  Handler handler;
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{asio::make_strand(*ioc)};
  std::vector<std::thread> io_threads;
  std::shared_ptr<detail::WorkerPool> pool;
  std::shared_ptr<std::atomic<size_t>> live_ws = std::make_shared<std::atomic<size_t>>(0);
  uint16_t port = 0;

  std::atomic<bool> stopping{false};
  std::atomic<size_t> conns{0};
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests between head read and answer written
  bool stopped = false;
  bool running = false;
  bool finished = false;
  std::list<std::shared_ptr<ConnState>> conn_list;
  std::vector<std::weak_ptr<detail::WsSessionImpl>> sockets;

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(tcp::socket sock);
  Response RunHandler(Request& req) {
    try {
      return handler(req);
    } catch (const std::exception& e) {
      log::Error("http: handler failed", {{"path", req.path}, {"error", e.what()}});
    } catch (...) {
      log::Error("http: handler failed", {{"path", req.path}});
    }
    return Response::PlainError(500, "Internal Server Error");
  }
};

namespace {

// Runs fn on the pool and resumes the coroutine on its own strand. Completes
// with false when the pool refused (full or stopping).
template <class Token>
auto OnPool(detail::WorkerPool& pool, std::function<Response()> fn, Token&& token) {
  return asio::async_initiate<Token, void(bool, Response)>(
      [&pool](auto handler, std::function<Response()> job) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        bool ok = pool.TryPost([job = std::move(job), h, ex]() mutable {
          Response r = job();
          asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(true, std::move(r)); });
        });
        if (!ok) asio::post(ex, [h]() mutable { (*h)(false, Response{}); });
      },
      token, std::move(fn));
}

http::response<http::string_body> ToBeast(Response& r, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& [k, v] : r.headers.fields()) res.insert(k, v);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  if (head) {
    res.content_length(res.body().size());
    res.body().clear();
  } else if (r.status != 204 && r.status != 304 && !(r.status >= 100 && r.status < 200)) {
    res.prepare_payload();
  }
  if (res.find(http::field::date) == res.end()) {
    char buf[64];
    time_t now = time(nullptr);
    tm g;
    gmtime_r(&now, &g);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    res.set(http::field::date, buf);
  }
  return res;
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(*ioc);
  for (;;) {
    auto strand = asio::make_strand(*ioc);
    auto [ec, sock] = co_await acceptor.async_accept(strand, kTuple);
    if (stopping.load()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: do not spin.
      log::Warn("http: accept failed", {{"error", ec.message()}});
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    if (conns.load() >= static_cast<size_t>(opts.max_connections)) {
      beast::error_code ignored;
      sock.close(ignored);
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, Serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::Impl::Serve(tcp::socket sock) {
  auto self = shared_from_this();
  conns.fetch_add(1);
  beast::error_code ec0;
  auto peer = sock.remote_endpoint(ec0);
  std::string remote = ec0 ? std::string() : EndpointText(peer);
  beast::tcp_stream stream(std::move(sock));
  auto state = std::make_shared<ConnState>();
  state->ex = stream.get_executor();
  state->stream = &stream;
  std::list<std::shared_ptr<ConnState>>::iterator pos;
  {
    std::lock_guard l(mu);
    pos = conn_list.insert(conn_list.end(), state);
  }
  auto leave_busy = [&] {
    std::lock_guard l(mu);
    --active;
    cv.notify_all();
  };

  beast::flat_buffer buf;
  bool first = true;
  bool upgraded = false;
  for (;;) {
    // Wait for the next request's first byte.
    state->idle = true;
    if (stopping.load()) break;
    if (buf.size() == 0) {
      stream.expires_after(first ? opts.read_timeout : opts.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(2048), kTuple);
      if (ec) break;
      buf.commit(n);
    }
    first = false;
    state->idle = false;
    {
      std::lock_guard l(mu);
      ++active;
    }
    stream.expires_after(opts.read_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(opts.header_limit);
    parser.body_limit(boost::none);  // the route's limit is applied after the header
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
    (void)hn;
    if (hec) {
      if (hec == http::error::header_limit) {
        Response r = Response::PlainError(431, "431 Request Header Fields Too Large");
        auto res = ToBeast(r, 11, false, false);
        stream.expires_after(opts.write_timeout);
        co_await http::async_write(stream, res, kTuple);
      } else if (hec != beast::error::timeout && hec != http::error::end_of_stream &&
                 hec != asio::error::eof && hec != asio::error::connection_reset &&
                 hec != asio::error::operation_aborted) {
        Response r = Response::PlainError(400, "400 Bad Request");
        auto res = ToBeast(r, 11, false, false);
        stream.expires_after(opts.write_timeout);
        co_await http::async_write(stream, res, kTuple);
      }
      leave_busy();
      break;
    }
    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    // An absolute-form target ("http://host/path") is reduced to its path.
    if (req.path.rfind("http://", 0) == 0 || req.path.rfind("https://", 0) == 0) {
      size_t slash = req.path.find('/', req.path.find("//") + 2);
      req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
    }
    for (const auto& f : head) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.remote_addr = remote;

    uint64_t limit = opts.body_limit ? opts.body_limit(req.method, req.path) : 1048576;
    bool too_large = false;
    if (auto cl = parser.content_length(); cl && *cl > limit) too_large = true;
    if (!too_large && !parser.is_done()) {
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        stream.expires_after(opts.write_timeout);
        auto [cec, cn] = co_await http::async_write(stream, cont, kTuple);
        (void)cn;
        if (cec) {
          leave_busy();
          break;
        }
        stream.expires_after(opts.read_timeout);
      }
      parser.body_limit(limit);
      auto [bec, bn] = co_await http::async_read(stream, buf, parser, kTuple);
      (void)bn;
      if (bec == http::error::body_limit) {
        too_large = true;
      } else if (bec) {
        leave_busy();
        break;
      }
    }
    unsigned version = head.version();
    bool keep = head.keep_alive();
    bool is_ws = websocket::is_upgrade(head);
    bool is_head = req.method == "HEAD";
    if (too_large) {
      req.body_too_large = true;
    } else {
      req.body = std::move(head.body());
    }

    // (Named, not a temporary inside the co_await: g++ 12 may destroy such
    // temporaries twice.)
    std::function<Response()> job = [self, &req]() { return self->RunHandler(req); };
    auto [ran, resp] = co_await OnPool(*pool, std::move(job), asio::use_awaitable);
    if (!ran) {
      resp = Response::PlainError(503, "503 Service Unavailable");
      resp.headers.Set("Retry-After", "1");
      keep = false;
    }

    if (resp.on_upgrade) {
      if (!is_ws || too_large) {
        resp = Response::PlainError(400, "Bad Request");
      } else {
        leave_busy();
        {
          std::lock_guard l(mu);
          conn_list.erase(pos);
        }
        conns.fetch_sub(1);
        upgraded = true;
        state->stream = nullptr;
        auto on_upgrade = std::move(resp.on_upgrade);
        detail::WsEnv env{ioc, pool, live_ws};
        auto upgrade_req = parser.release();
        std::string sub = resp.subprotocol;
        auto accepting = detail::AcceptWebSocket(std::move(env), std::move(stream), std::move(upgrade_req),
                                                 std::move(sub), remote, opts.write_timeout);
        auto s = co_await std::move(accepting);
        if (!s) {
          log::Error("ws: upgrade failed", {{"path", req.path}, {"remote", remote}});
          co_return;
        }
        {
          std::lock_guard l(mu);
          std::erase_if(sockets, [](const auto& w) { return w.expired(); });
          sockets.push_back(s);
        }
        if (stopping.load()) {
          detail::AbortWebSocket(s);
          co_return;
        }
        try {
          on_upgrade(detail::AsSession(s));
        } catch (const std::exception& e) {
          log::Error("http: websocket handler failed", {{"error", e.what()}});
          detail::AsSession(s)->Close(1011);
        }
        co_return;
      }
    }

    bool keep_alive = keep && !too_large && !stopping.load();
    auto res = ToBeast(resp, version, keep_alive, is_head);
    stream.expires_after(opts.write_timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    (void)wn;
    leave_busy();
    if (wec || !keep_alive) break;
  }
  if (!upgraded) {
    state->stream = nullptr;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
    {
      std::lock_guard l(mu);
      conn_list.erase(pos);
    }
    conns.fetch_sub(1);
    cv.notify_all();
  }
}

HttpServer::HttpServer(HttpServerOptions opts, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() {
  if (!impl_) return;
  (void)Shutdown(std::chrono::milliseconds(2000));
  // A handler that outlived the shutdown deadline posts its answer to the
  // stopped context; run what is queued so those connections see their
  // closed sockets, end, and release the server (a coroutine frame owns a
  // reference to it). A handler that never returns still holds its frame.
  if (impl_->io_threads.empty() && impl_->ioc) {
    if (impl_->pool) (void)impl_->pool->WaitIdle(std::chrono::milliseconds(2000));
    impl_->ioc->restart();
    impl_->ioc->poll();
  }
}

Status HttpServer::Start() {
  auto& im = *impl_;
  beast::error_code ec;
  auto addr = asio::ip::make_address(im.opts.address.empty() ? "0.0.0.0" : im.opts.address, ec);
  std::string where = im.opts.address + ":" + std::to_string(im.opts.port);
  if (ec) return Status::Invalid("listen " + where + ": " + ec.message());
  tcp::endpoint ep(addr, im.opts.port);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Status::Error("listen tcp " + where + ": " + ec.message());
  im.port = im.acceptor.local_endpoint().port();
  im.pool = std::make_shared<detail::WorkerPool>(std::max(1, im.opts.handler_threads),
                                                 static_cast<size_t>(std::max(1, im.opts.handler_queue)));
  im.work.emplace(im.ioc->get_executor());
  asio::co_spawn(im.acceptor.get_executor(), im.AcceptLoop(), asio::detached);
  for (int i = 0; i < std::max(1, im.opts.io_threads); ++i)
    im.io_threads.emplace_back([ioc = im.ioc] { ioc->run(); });
  {
    std::lock_guard l(im.mu);
    im.running = true;
  }
  return Status();
}

uint16_t HttpServer::Port() const { return impl_->port; }

size_t HttpServer::ConnectionCount() const { return impl_->conns.load(); }
size_t HttpServer::WebSocketCount() const { return impl_->live_ws->load(); }

Status HttpServer::Shutdown(std::chrono::milliseconds limit) {
  auto& im = *impl_;
  {
    std::lock_guard l(im.mu);
    if (!im.running || im.stopped) return Status();
    im.stopped = true;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  im.stopping.store(true);
  asio::post(im.acceptor.get_executor(), [&im] {
    beast::error_code ignored;
    im.acceptor.close(ignored);
  });
  // Close idle connections; busy ones close after their answer.
  auto close_conns = [&im](bool all) {
    std::lock_guard l(im.mu);
    for (auto& c : im.conn_list) {
      asio::post(c->ex, [c, all] {
        if ((all || c->idle) && c->stream) c->stream->socket().close();
      });
    }
  };
  close_conns(false);
  Status result;
  {
    std::unique_lock l(im.mu);
    bool done = im.cv.wait_until(l, deadline, [&] { return im.active == 0 && im.conn_list.empty(); });
    if (!done) result = Status::Error("shutdown: context deadline exceeded");
  }
  close_conns(true);
  // Websockets end with the server.
  std::vector<std::shared_ptr<detail::WsSessionImpl>> live;
  {
    std::lock_guard l(im.mu);
    for (auto& w : im.sockets)
      if (auto s = w.lock()) live.push_back(s);
    im.sockets.clear();
  }
  for (auto& s : live) detail::AbortWebSocket(s);
  live.clear();
  {
    std::unique_lock l(im.mu);
    im.cv.wait_for(l, 1s, [&] { return im.conn_list.empty(); });
  }
  auto left = deadline - std::chrono::steady_clock::now();
  im.pool->Stop(std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(left), 100ms));
  im.work.reset();
  im.ioc->stop();
  for (auto& t : im.io_threads) t.join();
  im.io_threads.clear();
  {
    std::lock_guard l(im.mu);
    im.finished = true;
  }
  im.cv.notify_all();
  return result;
}

void HttpServer::Wait() {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->finished; });
}

}  // namespace qv
