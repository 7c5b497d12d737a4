// The HTTP/1.1 server: Beast parsing over Asio sockets, one coroutine per
// connection, inline routes on the I/O thread, the rest on the handler pool.
//
// Each I/O thread runs an io_context of its own (a lane): a connection is
// accepted onto the lane holding the fewest connections and lives there,
// with its websocket after an upgrade, so its coroutine needs no strand and
// the threads share no scheduler (and no scheduler lock). Work from other
// threads (the pool's answers, websocket sends, shutdown) is posted to the
// connection's lane. The acceptor and the memory trim run on the first
// lane.
//
// A connection goes: accept (global and per-peer caps) -> wait for the
// first byte (first_byte_timeout for a new connection, idle_timeout between
// requests) -> head within read_timeout -> framing checks -> head-only
// wrappers (a refusal answered and the connection closed) -> body within
// read_timeout -> handler inline or on the pool -> answer within
// write_timeout -> again, or close. Connections waiting for their next
// request are "idle" and are closed first at shutdown; the others finish
// their request. A connection's ConnTicket holds its place under the caps
// and moves to its websocket on upgrade.
#include "http/http_server.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/beast/websocket.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/http_server_internal.hpp"
#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "http/static_files.hpp"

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

// The peer's IP text (IPv4-mapped IPv6 as IPv4).
std::string HostText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().to_string();
  return a.to_string();
}

// Framing of a request with Transfer-Encoding: 0 when it is sound (the codings
// end in a single "chunked" and no Content-Length comes along), else the
// status to answer before closing.
int TransferEncodingRefusal(const http::request_parser<http::string_body>::value_type& head) {
  std::vector<std::string> codings;
  bool any = false;
  for (const auto& f : head) {
    if (f.name() != http::field::transfer_encoding) continue;
    any = true;
    std::string_view v = f.value();
    while (true) {
      size_t comma = v.find(',');
      std::string c = ToLower(Trim(v.substr(0, comma), kBlanks));
      if (!c.empty()) codings.push_back(std::move(c));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!any) return 0;
  if (head.find(http::field::content_length) != head.end()) return 400;
  if (codings.empty() || codings.back() != "chunked") return 400;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return 400;  // chunked applied twice
  }
  if (codings.size() > 1) return 501;  // gzip, compress, ...: not decoded here
  return 0;
}

// The request head gathered so far: 0 while it is sound (and *complete
// once its blank line has arrived), else the status to answer. A line
// ending in a bare LF is refused at once: the parser would otherwise wait
// for a CRLF that never comes until the read time-out.
int HeadFault(std::string_view data, uint32_t limit, bool* complete) {
  size_t end = data.find("\r\n\r\n");
  *complete = end != std::string_view::npos;
  std::string_view head = data.substr(0, *complete ? end + 2 : data.size());
  for (size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1))
    if (i == 0 || head[i - 1] != '\r') return 400;
  if (!*complete && data.size() > limit) return 431;
  return 0;
}

// The temporary file of one request's body; removed with this object.
struct SpoolFile {
  std::string path;
  SpoolFile() = default;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile() { Remove(); }
  void Remove() {
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
  bool Make(const std::string& dir) {
    std::string where = dir;
    if (where.empty()) {
      const char* t = std::getenv("TMPDIR");
      where = t != nullptr && *t != '\0' ? t : "/tmp";
    }
    std::string name = where + "/qv-body-XXXXXX";
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    ::close(fd);
    path = std::move(name);
    return true;
  }
};

// One I/O thread's io_context, run by that thread alone (the concurrency
// hint lets Asio skip waking other threads), and the HTTP connections on it.
struct Lane {
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<int> conns{0};
};

// One connection's state as seen by Shutdown.
struct ConnState {
  asio::any_io_executor ex;
  beast::tcp_stream* stream = nullptr;
  bool idle = true;  // on its lane only
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpServerOptions opts;
  Handler handler;
  // The lanes, made at construction with the options' io_threads (at least
  // one); the acceptor and the trim timer live on the first.
  std::vector<std::unique_ptr<Lane>> lanes;
  size_t next_lane = 0;  // the acceptor's only: where a tie in load starts
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> io_threads;
  std::shared_ptr<detail::WorkerPool> pool;
  std::shared_ptr<std::atomic<size_t>> live_ws = std::make_shared<std::atomic<size_t>>(0);
  uint16_t port = 0;
  int conn_cap = 0;  // max_connections after the descriptor limit
  std::unique_ptr<asio::steady_timer> trim_timer;
  std::atomic<uint64_t> trimmed_at{0};  // requests answered when the heap was last trimmed

  std::atomic<bool> stopping{false};
  std::atomic<size_t> conns{0};       // HTTP connections (not yet upgraded)
  std::atomic<uint64_t> requests{0};  // answered so far (for the memory trim)
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests between head read and answer written
  bool stopped = false;
  bool running = false;
  bool finished = false;
  std::list<std::shared_ptr<ConnState>> conn_list;
  std::vector<std::weak_ptr<detail::WsSessionImpl>> sockets;
  // Under mu: places taken (HTTP connections and websockets), by peer
  // (PeerGroup), and each client's websockets, oldest first.
  size_t places = 0;
  std::unordered_map<std::string, int> per_address;
  // Under mu: body bytes each client (ClientKey) holds in memory now, and
  // all requests together.
  std::unordered_map<std::string, uint64_t> body_bytes;
  uint64_t body_bytes_total = 0;
  std::unordered_map<std::string, std::deque<std::weak_ptr<detail::WsSessionImpl>>> ws_by_client;

  asio::awaitable<void> AcceptLoop();
  // A connection, phase by phase (the file comment above): Serve runs the
  // loop, each phase is one member below.
  using HeadParser = http::request_parser<http::string_body>;
  struct BodyRead {
    bool too_large = false;  // over the route's limit (left unread)
    bool file = false;       // taken as a file (Request::body_file)
    bool failed = false;     // the connection failed or timed out
    bool no_file = false;    // no file could be made or written for it
    int file_errno = 0;      // and why
    bool malformed = false;  // its framing could not be parsed (a bad chunk)
    bool ignored = false;    // announced to a route that takes none (left unread)
  };
  // A request between its head and its answer (Shutdown waits for these).
  class Busy {
   public:
    explicit Busy(Impl& im) : im_(&im) {
      std::lock_guard l(im.mu);
      ++im.active;
    }
    ~Busy() { Leave(); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    void Leave() {
      if (Impl* im = std::exchange(im_, nullptr)) {
        std::lock_guard l(im->mu);
        --im->active;
        im->cv.notify_all();
      }
    }

   private:
    Impl* im_;
  };
  // Each lane's reactor keeps the small state block of every socket it has
  // held, for the next socket to reuse, wherever the socket's accept put it:
  // after a burst of connections those blocks, spread over the heap between
  // the burst's freed buffers, keep its pages resident past any trim. Made
  // together at start (and then reused first), they fill a few pages of
  // their own. The sockets opened for that are closed at once.
  static constexpr size_t kPrewarmedSockets = 1024;
  void PrewarmSocketStates() {
    const size_t total = std::min<size_t>(kPrewarmedSockets, static_cast<size_t>(conn_cap) / 4);
    const size_t per_lane = total / lanes.size();
    std::vector<tcp::socket> open;
    open.reserve(per_lane);
    for (auto& lane : lanes) {
      for (size_t i = 0; i < per_lane; ++i) {
        tcp::socket s(*lane->ioc);
        beast::error_code ec;
        s.open(tcp::v4(), ec);
        if (ec) break;
        open.push_back(std::move(s));
      }
      open.clear();
    }
  }
  void MakeLanes() {
    const int n = std::max(1, opts.io_threads);
    for (int i = 0; i < n; ++i) lanes.push_back(std::make_unique<Lane>());
    acceptor = std::make_unique<tcp::acceptor>(lanes.front()->ioc->get_executor());
  }
  // The lane a new connection goes to: the one with the fewest
  // connections, ties taken in turn.
  Lane& PickLane() {
    const size_t n = lanes.size();
    size_t best = next_lane % n;
    for (size_t k = 1; k < n; ++k) {
      size_t i = (next_lane + k) % n;
      if (lanes[i]->conns.load(std::memory_order_relaxed) < lanes[best]->conns.load(std::memory_order_relaxed))
        best = i;
    }
    next_lane = best + 1;
    return *lanes[best];
  }
  // key: the client the connection counts under ("" for a loopback peer).
  asio::awaitable<void> Serve(tcp::socket sock, std::shared_ptr<detail::ConnTicket> ticket, std::string key,
                              Lane& lane);
  // False when the connection ended before the next request began.
  asio::awaitable<bool> AwaitFirstByte(beast::tcp_stream& stream, beast::flat_buffer& buf, bool first);
  asio::awaitable<beast::error_code> ReadHead(beast::tcp_stream& stream, beast::flat_buffer& buf, HeadParser& parser);
  static Request MakeRequest(const HeadParser::value_type& head, const std::string& remote);
  // The head-only wrappers' refusal, if any (503 when the pool refused).
  asio::awaitable<std::optional<Response>> CheckHead(Request& req, const RouteTraits& traits);
  asio::awaitable<BodyRead> ReadBody(beast::tcp_stream& stream, beast::flat_buffer& buf, HeadParser& parser,
                                     const RouteTraits& traits, Request& req, SpoolFile& spool);
  // The handler's answer, inline or from the pool; *shed when the pool
  // refused it (503).
  asio::awaitable<Response> Dispatch(Request& req, const RouteTraits& traits, bool& shed);
  asio::awaitable<void> Upgrade(beast::tcp_stream& stream, HeadParser& parser, Response& resp, const Request& req,
                                const std::string& remote, std::shared_ptr<detail::ConnTicket>& ticket,
                                std::shared_ptr<asio::io_context> lane_ioc);
  asio::awaitable<beast::error_code> WriteAnswer(beast::tcp_stream& stream, Response& resp, unsigned version,
                                                 bool keep_alive, bool is_head, const std::string& path);
  // Answers a request that is not read to its end (the loop then closes).
  asio::awaitable<void> Refuse(beast::tcp_stream& stream, int status);
  asio::awaitable<void> Close(beast::tcp_stream& stream, bool unread);
  void Unlist(std::list<std::shared_ptr<ConnState>>::iterator pos);
  asio::awaitable<void> TrimLoop();
  void TrimAfterBurst();
  // The key a client address counts under (HttpServerOptions::client_key).
  std::string ClientKey(const std::string& ip) const {
    std::string key = opts.client_key ? opts.client_key(ip) : std::string();
    return key.empty() ? PeerGroup(ip) : key;
  }
  // A place in the table for a new connection of `key` ("": a loopback
  // peer, outside the per-client count); null when over a cap.
  std::shared_ptr<detail::ConnTicket> TakePlace(const std::string& key);
  // A place under `key`'s per-client cap for a request the loopback front
  // forwards (the front's connection already has its place in the table).
  std::shared_ptr<detail::ConnTicket> TakeForwarded(const std::string& key);
  // `bytes` of `key`'s body budget ("": the machine itself, outside the
  // per-client one) and of the machine-wide one; null when they would pass
  // either.
  std::shared_ptr<detail::ConnTicket> ReserveBody(const std::string& key, uint64_t bytes);
  // Takes one of key's per-client places, under mu; false when it has
  // them all (or, with `crowded`, more than a few).
  bool CountLocked(const std::string& key, bool crowded);
  void UncountLocked(const std::string& key);
  // Adds an upgraded socket to its client's list; returns the oldest to
  // close when the client is over its limit.
  std::shared_ptr<detail::WsSessionImpl> AddClientSocket(const std::string& client,
                                                         const std::shared_ptr<detail::WsSessionImpl>& s);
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
  std::optional<Response> RunHeadCheck(Request& req) {
    try {
      return opts.head_check(req);
    } catch (const std::exception& e) {
      log::Error("http: head check failed", {{"path", req.path}, {"error", e.what()}});
    } catch (...) {
      log::Error("http: head check failed", {{"path", req.path}});
    }
    return Response::PlainError(500, "Internal Server Error");
  }
};

bool HttpServer::Impl::CountLocked(const std::string& key, bool crowded) {
  int& n = per_address[key];
  if (n >= opts.max_connections_per_address || (crowded && n >= opts.few_connections)) {
    if (n == 0) per_address.erase(key);
    return false;
  }
  ++n;
  return true;
}

void HttpServer::Impl::UncountLocked(const std::string& key) {
  auto it = per_address.find(key);
  if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
}

std::shared_ptr<detail::ConnTicket> HttpServer::Impl::TakePlace(const std::string& key) {
  const bool exempt = key.empty();
  std::lock_guard l(mu);
  if (places >= static_cast<size_t>(conn_cap)) return nullptr;
  // Past three quarters of the table, only clients that hold few places
  // get one.
  const size_t open_part = static_cast<size_t>(conn_cap) - static_cast<size_t>(conn_cap) / 4;
  if (!exempt && !CountLocked(key, places >= open_part)) return nullptr;
  ++places;
  return std::make_shared<detail::ConnTicket>([self = shared_from_this(), key, exempt] {
    std::lock_guard l2(self->mu);
    --self->places;
    if (!exempt) self->UncountLocked(key);
  });
}

std::shared_ptr<detail::ConnTicket> HttpServer::Impl::TakeForwarded(const std::string& key) {
  std::lock_guard l(mu);
  if (!CountLocked(key, false)) return nullptr;
  return std::make_shared<detail::ConnTicket>([self = shared_from_this(), key] {
    std::lock_guard l2(self->mu);
    self->UncountLocked(key);
  });
}

std::shared_ptr<detail::ConnTicket> HttpServer::Impl::ReserveBody(const std::string& key, uint64_t bytes) {
  std::lock_guard l(mu);
  if (bytes > opts.body_bytes_total || body_bytes_total > opts.body_bytes_total - bytes) return nullptr;
  const bool counted = !key.empty();
  if (counted) {
    uint64_t& held = body_bytes[key];
    if (bytes > opts.body_bytes_per_client || held > opts.body_bytes_per_client - bytes) {
      if (held == 0) body_bytes.erase(key);
      return nullptr;
    }
    held += bytes;
  }
  body_bytes_total += bytes;
  return std::make_shared<detail::ConnTicket>([self = shared_from_this(), key, bytes, counted] {
    std::lock_guard l2(self->mu);
    self->body_bytes_total -= std::min(self->body_bytes_total, bytes);
    if (!counted) return;
    auto it = self->body_bytes.find(key);
    if (it == self->body_bytes.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) self->body_bytes.erase(it);
  });
}

std::shared_ptr<detail::WsSessionImpl> HttpServer::Impl::AddClientSocket(
    const std::string& client, const std::shared_ptr<detail::WsSessionImpl>& s) {
  // Sockets looked at under the lock are let go after it (the last reference
  // may end a socket, whose ticket takes the lock).
  std::vector<std::shared_ptr<detail::WsSessionImpl>> seen;
  auto gone = [&seen](const std::weak_ptr<detail::WsSessionImpl>& w) {
    auto p = w.lock();
    bool dead = !p || !detail::AsSession(p)->IsOpen();
    if (p) seen.push_back(std::move(p));
    return dead;
  };
  std::lock_guard l(mu);
  auto& list = ws_by_client[client];
  std::erase_if(list, gone);
  list.push_back(s);
  // Clients whose sockets are all gone leave the map now and then.
  if (ws_by_client.size() > 64) {
    std::erase_if(ws_by_client, [&](auto& kv) { return std::all_of(kv.second.begin(), kv.second.end(), gone); });
  }
  auto it = ws_by_client.find(client);
  if (it == ws_by_client.end() || it->second.size() <= static_cast<size_t>(opts.max_websockets_per_client))
    return nullptr;
  auto oldest = it->second.front().lock();
  it->second.pop_front();
  return oldest;
}

int ConnectionCap(int max_connections, uint64_t fd_limit, int reserve) {
  uint64_t room = fd_limit > static_cast<uint64_t>(reserve) ? fd_limit - static_cast<uint64_t>(reserve) : 0;
  uint64_t cap = std::min<uint64_t>(static_cast<uint64_t>(std::max(0, max_connections)), room);
  return static_cast<int>(std::max<uint64_t>(cap, 16));
}

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<uint64_t>(rl.rlim_cur);
}

static uint64_t CurrentDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<uint64_t>(rl.rlim_cur);
}

namespace {

// Runs fn on the pool and resumes the coroutine on its own lane. Completes
// with false when the pool refused (full or stopping).
template <class Token>
auto OnPool(detail::WorkerPool& pool, std::function<Response()> fn, bool sheddable, Token&& token) {
  return asio::async_initiate<Token, void(bool, Response)>(
      [&pool, sheddable](auto handler, std::function<Response()> job) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        bool ok = pool.TryPost(
            [job = std::move(job), h, ex]() mutable {
              Response r = job();
              asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(true, std::move(r)); });
            },
            sheddable);
        if (!ok) asio::post(ex, [h]() mutable { (*h)(false, Response{}); });
      },
      token, std::move(fn));
}

// The answer to a request the server cannot take now.
Response ServiceBusy() {
  Response busy = Response::PlainError(503, "503 Service Unavailable");
  busy.headers.Set("Retry-After", "1");
  return busy;
}

// The body bytes a request will hold in memory once read: its announced
// length, or the route's whole limit for a chunked body; 0 for none or for
// one over the limit (left unread).
uint64_t BodyReservation(const http::request_parser<http::string_body>& parser, uint64_t limit) {
  if (parser.is_done()) return 0;
  if (auto cl = parser.content_length()) return *cl > limit ? 0 : *cl;
  return limit;
}

// The Date field's text for now; formatted once a second per thread.
std::string_view DateText() {
  thread_local time_t shown = -1;
  thread_local char text[64];
  thread_local size_t len = 0;
  const time_t now = time(nullptr);
  if (now != shown) {
    tm g;
    gmtime_r(&now, &g);
    len = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);
    shown = now;
  }
  return {text, len};
}

template <class Res>
void SetDate(Res& res) {
  if (res.find(http::field::date) != res.end()) return;
  res.set(http::field::date, DateText());
}

// An answer's body: its own text, or slices of buffers shared with other
// answers, written from where they are.
struct AnswerBody {
  struct value_type {
    std::string text;
    std::vector<Response::Slice> slices;  // when not empty, the body
    void clear() {
      text.clear();
      slices.clear();
    }
  };
  static std::uint64_t size(const value_type& v) {
    if (v.slices.empty()) return v.text.size();
    std::uint64_t n = 0;
    for (const auto& s : v.slices) n += s.length;
    return n;
  }
  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (v_.slices.empty()) {
        if (next_ > 0 || v_.text.empty()) return boost::none;
        next_ = 1;
        return {{asio::const_buffer(v_.text.data(), v_.text.size()), false}};
      }
      while (next_ < v_.slices.size() && v_.slices[next_].length == 0) ++next_;
      if (next_ >= v_.slices.size()) return boost::none;
      const auto& s = v_.slices[next_++];
      return {{asio::const_buffer(s.data->data() + s.offset, s.length), next_ < v_.slices.size()}};
    }

   private:
    const value_type& v_;
    size_t next_ = 0;
  };
};

// gzip (RFC 1952) of `in`: deflate between a 10-byte header and the CRC-32
// and length of the input. nullopt when deflate fails.
std::optional<std::string> Gzip(std::string_view in) {
  beast::zlib::deflate_stream ds;
  ds.reset(6, 15, 8, beast::zlib::Strategy::normal);
  const size_t bound = ds.upper_bound(in.size());
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);  // deflate, no name, no time, Unix
  out.resize(10 + bound);
  beast::zlib::z_params zs;
  zs.next_in = in.data();
  zs.avail_in = in.size();
  zs.next_out = out.data() + 10;
  zs.avail_out = bound;
  beast::error_code ec;
  ds.write(zs, beast::zlib::Flush::finish, ec);  // one step: the output holds upper_bound
  if (ec != beast::zlib::error::end_of_stream || zs.avail_in != 0) return std::nullopt;
  out.resize(10 + zs.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(in.data(), in.size());
  auto le32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le32(crc.checksum());
  le32(static_cast<uint32_t>(in.size()));
  return out;
}

// A page a handler built (HTML in memory, not a file's shared copy, not
// already encoded), and a JSON answer (the administration's lists and
// reports), go gzip-compressed to a client whose Accept-Encoding takes
// gzip, from kGzipMinBytes on; every such answer says that it varies by
// Accept-Encoding. A HEAD answer is worked out like its GET, so that its
// headers are the GET's. An answer with an ETag or a range is left alone:
// its validator or byte positions name the plain body.
constexpr size_t kGzipMinBytes = 1024;

// The same page is often sent again (a phone reloading its landing page,
// which is kept rendered): each I/O thread keeps the compressed form of the
// last kPackedCopies pages of up to kPackedCopyMaxBytes, the least recently
// sent making way, so a page is compressed once, not per request.
constexpr size_t kPackedCopies = 32;
constexpr size_t kPackedCopyMaxBytes = 32 * 1024;
struct PackedCopy {
  size_t hash = 0;
  std::string plain;
  std::shared_ptr<const std::string> packed;
  uint64_t used = 0;
};

// The compressed form of body, shared with the answers that sent the same
// text; null when it would not be smaller or deflate failed.
// Only pages are kept (JSON answers are seldom sent twice alike).
std::shared_ptr<const std::string> GzipKept(std::string_view body, bool page) {
  thread_local std::vector<PackedCopy> copies;
  thread_local uint64_t tick = 0;
  const bool keep = page && body.size() <= kPackedCopyMaxBytes;
  const size_t hash = keep ? std::hash<std::string_view>{}(body) : 0;
  if (keep) {
    for (auto& c : copies) {
      if (c.hash == hash && c.plain == body) {
        c.used = ++tick;
        return c.packed;
      }
    }
  }
  auto gz = Gzip(body);
  if (!gz || gz->size() >= body.size()) return nullptr;
  auto packed = std::make_shared<const std::string>(std::move(*gz));
  if (!keep) return packed;
  PackedCopy* slot = nullptr;
  if (copies.size() < kPackedCopies) {
    slot = &copies.emplace_back();
  } else {
    slot = &*std::min_element(copies.begin(), copies.end(),
                              [](const PackedCopy& a, const PackedCopy& b) { return a.used < b.used; });
  }
  *slot = PackedCopy{hash, std::string(body), packed, ++tick};
  return packed;
}

// A built page's text: `body`, or the one slice holding it.
std::string_view PageText(const Response& r) {
  if (!r.built_page) return r.slices.empty() ? std::string_view(r.body) : std::string_view();
  if (r.slices.size() != 1) return {};
  const Response::Slice& s = r.slices.front();
  return std::string_view(*s.data).substr(s.offset, s.length);
}

void CompressAnswer(Response& r, const Request& req) {
  const std::string_view text = PageText(r);
  if (!r.body_temp_file.empty() || text.empty()) return;
  if (r.status == 204 || r.status == 304 || r.status < 200) return;
  const std::string_view type = r.headers.View("Content-Type");
  const bool page = StartsWithFold(type, "text/html");
  if (!page && !StartsWithFold(type, "application/json")) return;
  if (!r.headers.View("Content-Encoding").empty() || !r.headers.View("ETag").empty() ||
      !r.headers.View("Content-Range").empty())
    return;
  const std::string vary = r.headers.Get("Vary");
  if (vary.find("Accept-Encoding") == std::string::npos)
    r.headers.Set("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
  if (text.size() < kGzipMinBytes || !AcceptsGzip(req.HeaderView("Accept-Encoding"))) return;
  auto packed = GzipKept(text, page);
  if (!packed) return;
  const size_t size = packed->size();
  r.body.clear();
  r.slices.assign(1, Response::Slice{std::move(packed), 0, size});
  r.headers.Set("Content-Encoding", "gzip");
}

http::response<AnswerBody> ToBeast(Response& r, unsigned version, bool keep_alive, bool head) {
  http::response<AnswerBody> res{static_cast<http::status>(r.status), version};
  for (auto& [k, v] : r.headers.fields()) res.insert(k, v);
  res.body().text = std::move(r.body);
  res.body().slices = std::move(r.slices);
  res.keep_alive(keep_alive);
  if (head) {
    res.content_length(AnswerBody::size(res.body()));
    res.body().clear();
  } else if (r.status != 204 && r.status != 304 && !(r.status >= 100 && r.status < 200)) {
    res.prepare_payload();
  }
  SetDate(res);
  return res;
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor->get_executor());
  for (;;) {
    Lane& lane = PickLane();
    auto [ec, sock] = co_await acceptor->async_accept(lane.ioc->get_executor(), kTuple);
    if (stopping.load()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: do not spin.
      log::Warn("http: accept failed", {{"error", ec.message()}});
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    beast::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    std::string key;
    if (!pec) {
      const std::string host = HostText(peer.address());
      // Loopback peers (the local front, the machine itself) are outside
      // the per-client count; the front's requests count by what it forwards.
      if (!IsLoopbackPeer(host)) key = ClientKey(host);
    }
    auto ticket = pec ? nullptr : TakePlace(key);
    if (!ticket) {
      beast::error_code ignored;
      sock.close(ignored);
      continue;
    }
    // Counted here, on the acceptor's lane, so the next pick sees it.
    lane.conns.fetch_add(1, std::memory_order_relaxed);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, Serve(std::move(sock), std::move(ticket), std::move(key), lane), asio::detached);
  }
}

// Gives the memory a burst took back to the system once the server has
// been quiet for a while.
asio::awaitable<void> HttpServer::Impl::TrimLoop() {
  auto self = shared_from_this();
  asio::steady_timer& t = *trim_timer;
  uint64_t seen = requests.load();
  bool dirty = false;
  for (;;) {
    t.expires_after(5s);
    auto [ec] = co_await t.async_wait(kTuple);
    if (ec || stopping.load()) co_return;
    uint64_t now = requests.load();
    if (now != seen) {
      seen = now;
      dirty = true;
      continue;
    }
    if (dirty) {
      dirty = false;
      trimmed_at.store(now);
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
    }
  }
}

namespace {

template <class Msg>
asio::awaitable<beast::error_code> WriteWithin(beast::tcp_stream& stream, Msg& msg, std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  auto [ec, n] = co_await http::async_write(stream, msg, kTuple);
  (void)n;
  co_return ec;
}

}  // namespace

void HttpServer::Impl::Unlist(std::list<std::shared_ptr<ConnState>>::iterator pos) {
  {
    std::lock_guard l(mu);
    conn_list.erase(pos);
  }
  if (conns.fetch_sub(1) == 1) TrimAfterBurst();
  cv.notify_all();
}

// The last connection of a burst has closed: what the burst's connections
// took goes back to the system at once rather than after the quiet period
// (with no connection open, the few milliseconds of the trim delay nobody).
void HttpServer::Impl::TrimAfterBurst() {
  constexpr uint64_t kBurstRequests = 256;
  uint64_t last = trimmed_at.load();
  const uint64_t now = requests.load();
  if (now - last < kBurstRequests || !trimmed_at.compare_exchange_strong(last, now)) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

asio::awaitable<void> HttpServer::Impl::Refuse(beast::tcp_stream& stream, int status) {
  Response r = Response::PlainError(status, status == 431   ? "431 Request Header Fields Too Large"
                                            : status == 501 ? "501 Not Implemented"
                                            : status == 500 ? "Internal Server Error"
                                                            : "400 Bad Request");
  auto answer = ToBeast(r, 11, false, false);
  (void)co_await WriteWithin(stream, answer, opts.write_timeout);
}

asio::awaitable<bool> HttpServer::Impl::AwaitFirstByte(beast::tcp_stream& stream, beast::flat_buffer& buf, bool first) {
  if (buf.size() > 0) co_return true;  // pipelined behind the last request
  // A buffer that grew for a large head goes back to its small size.
  if (buf.capacity() > 16384) buf = beast::flat_buffer();
  stream.expires_after(first ? std::min(opts.first_byte_timeout, opts.read_timeout) : opts.idle_timeout);
  auto [ec, n] = co_await stream.async_read_some(buf.prepare(2048), kTuple);
  if (ec) co_return false;
  buf.commit(n);
  co_return true;
}

asio::awaitable<beast::error_code> HttpServer::Impl::ReadHead(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                                              HeadParser& parser) {
  stream.expires_after(opts.read_timeout);
  parser.header_limit(opts.header_limit);
  parser.body_limit(boost::none);  // the route's limit is applied after the header
  // The head is gathered here and only then handed to the parser, so a
  // malformed line end is answered at once.
  for (;;) {
    bool complete = false;
    auto bytes = buf.data();
    std::string_view got(static_cast<const char*>(bytes.data()), bytes.size());
    if (int fault = HeadFault(got, opts.header_limit, &complete); fault != 0) {
      co_return fault == 431 ? beast::error_code(http::error::header_limit)
                             : beast::error_code(http::error::bad_line_ending);
    }
    if (complete) break;
    auto [rec, rn] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
    if (rec) co_return rec;
    buf.commit(rn);
  }
  auto [pec, pn] = co_await http::async_read_header(stream, buf, parser, kTuple);
  (void)pn;
  co_return pec;
}

Request HttpServer::Impl::MakeRequest(const HeadParser::value_type& head, const std::string& remote) {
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
  req.headers.Reserve(static_cast<size_t>(std::distance(head.begin(), head.end())));
  for (const auto& f : head) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.remote_addr = remote;
  return req;
}

asio::awaitable<std::optional<Response>> HttpServer::Impl::CheckHead(Request& req, const RouteTraits& traits) {
  std::optional<Response> refusal;
  if (!traits.head_check || !opts.head_check) co_return refusal;
  bool ran = true;
  if (traits.run_inline) {
    refusal = RunHeadCheck(req);
  } else {
    auto self = shared_from_this();
    std::function<Response()> job = [self, &req, &refusal]() {
      refusal = self->RunHeadCheck(req);
      return Response{};
    };
    auto [done, ignored] = co_await OnPool(*pool, std::move(job), traits.sheddable, asio::use_awaitable);
    ran = done;
  }
  if (!ran) refusal = ServiceBusy();
  co_return refusal;
}

asio::awaitable<HttpServer::Impl::BodyRead> HttpServer::Impl::ReadBody(beast::tcp_stream& stream,
                                                                       beast::flat_buffer& buf, HeadParser& parser,
                                                                       const RouteTraits& traits, Request& req,
                                                                       SpoolFile& spool) {
  BodyRead out;
  auto& head = parser.get();
  const uint64_t limit = traits.body_limit;
  if (limit == 0) {
    // A route that takes no body (GET, HEAD, the router's own answers):
    // none is read, not even into the buffer; one that was announced closes
    // the connection after the answer.
    out.ignored = parser.chunked() || parser.content_length().value_or(0) > 0;
    co_return out;
  }
  if (auto cl = parser.content_length(); cl && *cl > limit) out.too_large = true;
  if (!out.too_large && !parser.is_done()) {
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, head.version()};
      beast::error_code cec = co_await WriteWithin(stream, cont, opts.write_timeout);
      if (cec) {
        out.failed = true;
        co_return out;
      }
      stream.expires_after(opts.read_timeout);
    }
    parser.body_limit(limit);
    beast::error_code bec;
    if (traits.body_to_file) {
      if (!spool.Make(opts.spool_dir)) {
        out.file_errno = errno;
        log::Error("http: cannot make a file for a request body",
                   {{"path", req.path}, {"error", std::strerror(out.file_errno)}});
        out.no_file = true;
        co_return out;
      }
      // The parser takes the head read so far and writes the body to the
      // file as it arrives.
      http::request_parser<http::file_body> to_file(std::move(parser));
      to_file.body_limit(limit);
      beast::error_code oec;
      to_file.get().body().open(spool.path.c_str(), beast::file_mode::write, oec);
      if (!oec) {
        auto [fec, fn] = co_await http::async_read(stream, buf, to_file, kTuple);
        (void)fn;
        bec = fec;
      } else {
        bec = oec;
      }
      to_file.get().body().close();
      // The file's own failures (a socket never fails with these): the
      // body cannot be kept, and what was written of it goes at once.
      const bool file_failed = oec || (bec.category() == boost::system::system_category() &&
                                       (bec.value() == ENOSPC || bec.value() == EDQUOT || bec.value() == EFBIG ||
                                        bec.value() == EIO || bec.value() == EROFS));
      if (file_failed) {
        out.file_errno = bec.value();
        log::Error("http: cannot store a request body", {{"path", req.path}, {"error", bec.message()}});
        spool.Remove();
        out.no_file = true;
        co_return out;
      }
      out.file = true;
      req.body_file = spool.path;
    } else {
      auto [sec, sn] = co_await http::async_read(stream, buf, parser, kTuple);
      (void)sn;
      bec = sec;
    }
    if (bec == http::error::body_limit) {
      out.too_large = true;
    } else if (bec && bec.category() == beast::error_code(http::error::bad_chunk).category() &&
               bec != http::error::partial_message && bec != http::error::end_of_stream) {
      out.malformed = true;
      co_return out;
    } else if (bec) {
      out.failed = true;
      co_return out;
    }
  }
  if (out.too_large) {
    req.body_too_large = true;
    req.body_file.clear();
  } else if (!out.file) {
    req.body = std::move(head.body());
  }
  co_return out;
}

asio::awaitable<Response> HttpServer::Impl::Dispatch(Request& req, const RouteTraits& traits, bool& shed) {
  shed = false;
  if (traits.run_inline) co_return RunHandler(req);
  if (traits.inline_first) {
    req.io_thread = true;
    Response answer = RunHandler(req);
    req.io_thread = false;
    if (!answer.deferred) co_return answer;
  }
  auto self = shared_from_this();
  // (Named, not a temporary inside the co_await: g++ 12 may destroy such
  // temporaries twice.)
  std::function<Response()> job = [self, &req]() { return self->RunHandler(req); };
  auto [ran, answer] = co_await OnPool(*pool, std::move(job), traits.sheddable, asio::use_awaitable);
  if (ran) co_return std::move(answer);
  shed = true;
  co_return ServiceBusy();
}

asio::awaitable<void> HttpServer::Impl::Upgrade(beast::tcp_stream& stream, HeadParser& parser, Response& resp,
                                                const Request& req, const std::string& remote,
                                                std::shared_ptr<detail::ConnTicket>& ticket,
                                                std::shared_ptr<asio::io_context> lane_ioc) {
  auto on_upgrade = std::move(resp.on_upgrade);
  auto on_upgrade_failed = std::move(resp.on_upgrade_failed);
  const std::string client = ClientAddress(req);
  // Loopback without X-Forwarded-For is the machine itself.
  const bool counted = !IsLoopbackPeer(client);
  // The socket stays on its connection's lane.
  detail::WsEnv env{std::move(lane_ioc), pool, live_ws, std::move(ticket)};
  auto upgrade_req = parser.release();
  std::string sub = resp.subprotocol;
  std::string failure;
  auto accepting = detail::AcceptWebSocket(std::move(env), std::move(stream), std::move(upgrade_req), std::move(sub),
                                           remote, opts.write_timeout, &failure);
  auto s = co_await std::move(accepting);
  if (!s) {
    if (on_upgrade_failed) {
      on_upgrade_failed(failure);
    } else {
      log::Error("ws: upgrade failed", {{"path", req.path}, {"remote", remote}, {"error", failure}});
    }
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
  std::shared_ptr<detail::WsSessionImpl> oldest;
  if (counted) oldest = AddClientSocket(client, s);
  try {
    on_upgrade(detail::AsSession(s));
  } catch (const std::exception& e) {
    log::Error("http: websocket handler failed", {{"error", e.what()}});
    detail::AsSession(s)->Close(1011);
  }
  if (oldest) {
    log::Warn("ws: too many sockets from one client, closing its oldest", {{"client", client}});
    detail::DropWebSocket(oldest, "too many sockets from one client");
  }
}

asio::awaitable<beast::error_code> HttpServer::Impl::WriteAnswer(beast::tcp_stream& stream, Response& resp,
                                                                 unsigned version, bool keep_alive, bool is_head,
                                                                 const std::string& path) {
  SpoolFile sent;  // a body sent from a file; removed after the answer
  sent.path = std::move(resp.body_temp_file);
  beast::error_code wec;
  http::response<http::file_body> fres{static_cast<http::status>(resp.status), version};
  if (!sent.path.empty()) fres.body().open(sent.path.c_str(), beast::file_mode::scan, wec);
  if (!sent.path.empty() && !wec && !is_head) {
    for (auto& [k, v] : resp.headers.fields()) fres.insert(k, v);
    fres.keep_alive(keep_alive);
    fres.prepare_payload();
    SetDate(fres);
    co_return co_await WriteWithin(stream, fres, opts.write_timeout);
  }
  if (wec) {
    log::Error("http: cannot open an answer's file", {{"path", path}, {"error", wec.message()}});
    resp = Response::PlainError(500, "Internal Server Error");
  } else if (!sent.path.empty()) {
    resp.headers.Set("Content-Length", std::to_string(fres.body().size()));
  }
  auto res = ToBeast(resp, version, keep_alive, is_head);
  co_return co_await WriteWithin(stream, res, opts.write_timeout);
}

asio::awaitable<void> HttpServer::Impl::Close(beast::tcp_stream& stream, bool unread) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread && !stopping.load()) {
    // A body the peer may still be sending: closing now would reset the
    // connection and could lose the answer on its way. Take (and drop)
    // what comes for a short while, in one small buffer.
    std::array<char, 4096> sink;
    size_t dropped = 0;
    stream.expires_after(std::min<std::chrono::milliseconds>(opts.read_timeout, 1000ms));
    while (dropped < (1u << 20)) {
      auto [dec, dn] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (dec) break;
      dropped += dn;
    }
  }
  stream.close();
}

asio::awaitable<void> HttpServer::Impl::Serve(tcp::socket sock, std::shared_ptr<detail::ConnTicket> ticket,
                                              std::string key, Lane& lane) {
  auto self = shared_from_this();
  struct LaneLoad {  // the lane's count, given back however Serve ends
    Lane& lane;
    ~LaneLoad() { lane.conns.fetch_sub(1, std::memory_order_relaxed); }
  } lane_load{lane};
  conns.fetch_add(1);
  beast::error_code ec0;
  auto peer = sock.remote_endpoint(ec0);
  const std::string remote = ec0 ? std::string() : EndpointText(peer);
  beast::tcp_stream stream(std::move(sock));
  auto state = std::make_shared<ConnState>();
  state->ex = stream.get_executor();
  state->stream = &stream;
  std::list<std::shared_ptr<ConnState>>::iterator pos;
  {
    std::lock_guard l(mu);
    pos = conn_list.insert(conn_list.end(), state);
  }

  beast::flat_buffer buf;
  bool first = true;
  bool unread = false;  // closing with the peer's body unread
  for (;;) {
    // First byte.
    state->idle = true;
    if (stopping.load()) break;
    bool more = co_await AwaitFirstByte(stream, buf, first);
    if (!more) break;
    first = false;
    state->idle = false;
    Busy busy(*this);

    // Head, its framing, and the checks that need only the head.
    HeadParser parser;
    beast::error_code hec = co_await ReadHead(stream, buf, parser);
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await Refuse(stream, 431);
      } else if (hec != beast::error::timeout && hec != http::error::end_of_stream && hec != asio::error::eof &&
                 hec != asio::error::connection_reset && hec != asio::error::operation_aborted) {
        co_await Refuse(stream, 400);
      }
      break;
    }
    auto& head = parser.get();
    if (int bad = TransferEncodingRefusal(head); bad != 0) {
      // The body's end is not known: nothing after this head is read.
      co_await Refuse(stream, bad);
      break;
    }
    Request req = MakeRequest(head, remote);
    const RouteTraits traits = opts.route_traits ? opts.route_traits(req.method, req.path) : RouteTraits{};
    // The client this request counts under: the peer, or for the loopback
    // front the address it forwards (under the same per-client cap while
    // the request runs).
    std::string client = key;
    std::shared_ptr<detail::ConnTicket> forwarded, reserved;
    std::optional<Response> refusal;
    if (client.empty() && !req.HeaderView("X-Forwarded-For").empty()) {
      client = ClientKey(ClientAddress(req));
      forwarded = TakeForwarded(client);
      if (!forwarded) refusal = ServiceBusy();
    }
    if (!refusal) refusal = co_await CheckHead(req, traits);
    if (!refusal && !traits.body_to_file) {
      const uint64_t want = BodyReservation(parser, traits.body_limit);
      if (want > 0 && !(reserved = ReserveBody(client, want))) refusal = ServiceBusy();
    }
    if (refusal) {
      requests.fetch_add(1, std::memory_order_relaxed);
      auto res = ToBeast(*refusal, head.version(), false, req.method == "HEAD");
      (void)co_await WriteWithin(stream, res, opts.write_timeout);
      unread = !parser.is_done();
      break;
    }
    const unsigned version = head.version();
    const bool keep = head.keep_alive();
    const bool is_ws = websocket::is_upgrade(head);
    const bool is_head = req.method == "HEAD";

    // Body.
    SpoolFile spool;  // a body taken as a file; removed after the answer
    BodyRead body = co_await ReadBody(stream, buf, parser, traits, req, spool);
    if (body.malformed) {
      co_await Refuse(stream, 400);
      unread = true;
      break;
    }
    if (body.no_file) {
      const bool full = body.file_errno == ENOSPC || body.file_errno == EDQUOT;
      Response r = WriteError(full ? 507 : 500, std::string("The upload could not be stored (") +
                                                    std::strerror(body.file_errno) +
                                                    "); nothing was changed. Free some space on the machine and "
                                                    "try again.");
      auto answer = ToBeast(r, version, false, is_head);
      (void)co_await WriteWithin(stream, answer, opts.write_timeout);
      unread = true;
      break;
    }
    if (body.failed) break;

    // Dispatch.
    bool shed = false;
    Response resp = co_await Dispatch(req, traits, shed);
    requests.fetch_add(1, std::memory_order_relaxed);
    if (resp.on_upgrade) {
      if (!is_ws || body.too_large || body.file || body.ignored) {
        resp = Response::PlainError(400, "Bad Request");
      } else {
        // The connection becomes a websocket with its place under the caps.
        busy.Leave();
        Unlist(pos);
        state->stream = nullptr;
        co_await Upgrade(stream, parser, resp, req, remote, ticket, lane.ioc);
        co_return;
      }
    }

    // Answer.
    CompressAnswer(resp, req);
    const bool keep_alive = keep && !shed && !body.too_large && !body.ignored && !stopping.load();
    beast::error_code wec = co_await WriteAnswer(stream, resp, version, keep_alive, is_head, req.path);
    unread = body.too_large || body.ignored;
    if (wec || !keep_alive) break;
  }
  state->stream = nullptr;
  co_await Close(stream, unread);
  Unlist(pos);
  ticket.reset();
}

HttpServer::HttpServer(HttpServerOptions opts, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
  impl_->MakeLanes();
}

HttpServer::~HttpServer() {
  if (!impl_) return;
  (void)Shutdown(std::chrono::milliseconds(2000));
  // A handler that outlived the shutdown deadline posts its answer to the
  // stopped context; run what is queued so those connections see their
  // closed sockets, end, and release the server (a coroutine frame owns a
  // reference to it). A handler that never returns still holds its frame.
  if (impl_->io_threads.empty()) {
    if (impl_->pool) (void)impl_->pool->WaitIdle(std::chrono::milliseconds(2000));
    for (auto& lane : impl_->lanes) {
      lane->ioc->restart();
      lane->ioc->poll();
    }
  }
}

Status HttpServer::Start() {
  auto& im = *impl_;
  beast::error_code ec;
  std::string where = im.opts.address + ":" + std::to_string(im.opts.port);
  auto listen = [&](const asio::ip::address& addr, bool dual) {
    beast::error_code e;
    tcp::endpoint ep(addr, im.opts.port);
    im.acceptor->open(ep.protocol(), e);
    if (!e && dual) im.acceptor->set_option(asio::ip::v6_only(false), e);
    if (!e) im.acceptor->set_option(asio::socket_base::reuse_address(true), e);
    if (!e) im.acceptor->bind(ep, e);
    if (!e) im.acceptor->listen(asio::socket_base::max_listen_connections, e);
    if (e && im.acceptor->is_open()) {
      beast::error_code ignored;
      im.acceptor->close(ignored);
    }
    return e;
  };
  if (im.opts.address.empty()) {
    // Every address: one IPv6 socket that also takes IPv4 (as mapped
    // addresses); IPv4 alone where the kernel has no IPv6.
    ec = listen(asio::ip::address_v6::any(), true);
    if (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL) ec = listen(asio::ip::address_v4::any(), false);
  } else {
    auto addr = asio::ip::make_address(im.opts.address, ec);
    if (ec) return Status::Invalid("listen " + where + ": " + ec.message());
    ec = listen(addr, false);
  }
  if (ec) return Status::Error("listen tcp " + where + ": " + ec.message());
  im.port = im.acceptor->local_endpoint().port();
#if defined(__GLIBC__)
  if (im.opts.malloc_arenas > 0) mallopt(M_ARENA_MAX, im.opts.malloc_arenas);
#endif
  uint64_t fds = im.opts.raise_fd_limit ? RaiseDescriptorLimit() : CurrentDescriptorLimit();
  im.conn_cap = ConnectionCap(im.opts.max_connections, fds, im.opts.fd_reserve);
  im.PrewarmSocketStates();
  im.pool = std::make_shared<detail::WorkerPool>(
      std::max(1, im.opts.handler_threads), static_cast<size_t>(std::max(1, im.opts.handler_queue)),
      im.opts.handler_idle_keep, im.opts.handler_threads_prompt, im.opts.handler_grow_after);
  for (auto& lane : im.lanes) lane->work.emplace(lane->ioc->get_executor());
  asio::co_spawn(im.acceptor->get_executor(), im.AcceptLoop(), asio::detached);
  im.trim_timer = std::make_unique<asio::steady_timer>(im.lanes.front()->ioc->get_executor());
  asio::co_spawn(im.trim_timer->get_executor(), im.TrimLoop(), asio::detached);
  for (auto& lane : im.lanes) {
    im.io_threads.emplace_back([ioc = lane->ioc] {
      pthread_setname_np(pthread_self(), detail::kIoThreadName);
      ioc->run();
    });
  }
  {
    std::lock_guard l(im.mu);
    im.running = true;
  }
  return Status();
}

uint16_t HttpServer::Port() const { return impl_->port; }

size_t HttpServer::ConnectionCount() const { return impl_->conns.load(); }
size_t HttpServer::WebSocketCount() const { return impl_->live_ws->load(); }
int HttpServer::ConnectionLimit() const { return impl_->conn_cap; }
int HttpServer::HandlerThreads() const { return impl_->pool ? impl_->pool->Threads() : 0; }

Status HttpServer::Shutdown(std::chrono::milliseconds limit) {
  auto& im = *impl_;
  {
    std::lock_guard l(im.mu);
    if (!im.running || im.stopped) return Status();
    im.stopped = true;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  im.stopping.store(true);
  asio::post(im.acceptor->get_executor(), [&im] {
    beast::error_code ignored;
    im.acceptor->close(ignored);
  });
  asio::post(im.trim_timer->get_executor(), [&im] { im.trim_timer->cancel(); });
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
  // The close callbacks the ended websockets queued on the pool run before
  // it stops (Stop drops jobs not yet started), within the deadline.
  auto until_deadline = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  (void)im.pool->WaitIdle(std::max(until_deadline(), 0ms));
  auto left = deadline - std::chrono::steady_clock::now();
  im.pool->Stop(
      std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(left), 100ms));
  for (auto& lane : im.lanes) {
    lane->work.reset();
    lane->ioc->stop();
  }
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
