// Test clients (see loopback_client.hpp).
#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Steady = std::chrono::steady_clock;

namespace {
void SetRecvTimeout(int fd, std::chrono::milliseconds t) {
  // Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000}.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
}  // namespace

RawConn::RawConn(uint16_t port, std::chrono::milliseconds recv_timeout) : RawConn("127.0.0.1", port, recv_timeout) {}

RawConn::RawConn(const std::string& host, uint16_t port, std::chrono::milliseconds recv_timeout,
                 const std::string& source) {
  sockaddr_storage a{}, src{};
  socklen_t len = 0;
  // Tries IPv4 first, then IPv6; text that is neither fails, and port 0 for the source lets the
  // kernel pick one.
  auto fill = [](const std::string& text, uint16_t to_port, sockaddr_storage* out, socklen_t* out_len) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(to_port);
      *out_len = sizeof *v4;
      return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(to_port);
      *out_len = sizeof *v6;
      return true;
    }
    return false;
  };
  if (!fill(host, port, &a, &len)) return;
  fd_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The source address is bound before connect so the connection leaves from it; a bad or
  // unbindable source closes the socket and leaves fd_ at -1.
  if (!source.empty()) {
    socklen_t src_len = 0;
    if (!fill(source, 0, &src, &src_len) || bind(fd_, reinterpret_cast<sockaddr*>(&src), src_len) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  // The connect is bounded by the send time-out.
  SetRecvTimeout(fd_, recv_timeout);
  // A fixed 5 s send time-out, independent of recv_timeout.
  timeval tv{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) close(fd_);
}

bool RawConn::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // Loops over partial sends; MSG_NOSIGNAL makes a closed peer return an error instead of
    // raising SIGPIPE.
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConn::ReadAll() { return ReadUntil(std::string()); }

// Stops at end of stream, on an error, when the receive time-out expires, or once marker appears
// anywhere in what was read. An empty marker reads until close or time-out.
std::string RawConn::ReadUntil(const std::string& marker) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!marker.empty() && out.find(marker) != std::string::npos) break;
  }
  return out;
}

// True on an orderly close or a reset; false on a time-out or any other error. Data received
// meanwhile is discarded.
bool RawConn::WaitClosed() {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Header names compare case-insensitively; the first match wins, and a missing header gives "".
std::string HttpAnswer::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

std::optional<std::string> Gunzip(const std::string& packed) {
  // The member header (RFC 1952): magic, deflate, flags, then the optional
  // fields the flags name.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(packed[i]); };
  // 18 bytes is the smallest member: a 10-byte fixed header plus the 8-byte trailer. Byte 2 must
  // name deflate (8).
  if (packed.size() < 18 || byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != 8) return std::nullopt;
  const unsigned flags = byte(3);
  // Any of the three reserved flag bits set makes the data unreadable as gzip.
  if (flags & 0xe0) return std::nullopt;
  size_t at = 10;
  if (flags & 4) {  // FEXTRA
    if (at + 2 > packed.size()) return std::nullopt;
    // The extra field's length is little-endian: bytes 0x05 0x00 move at past the 2 length bytes
    // and 5 data bytes.
    at += 2 + (byte(at) | byte(at + 1) << 8);
  }
  for (unsigned text : {8u, 16u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & text)) continue;
    at = packed.find('\0', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  // The header CRC is skipped, not checked.
  if (flags & 2) at += 2;  // FHCRC
  // At least the trailer must remain after the header.
  if (at + 8 > packed.size()) return std::nullopt;

  beast::zlib::inflate_stream in;
  // Inflates the deflate data that follows the header with a 15-bit window.
  in.reset(15);
  std::string out;
  char buf[16384];
  beast::zlib::z_params zs;
  zs.next_in = packed.data() + at;
  zs.avail_in = packed.size() - at;
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    beast::error_code ec;
    in.write(zs, beast::zlib::Flush::sync, ec);
    out.append(buf, sizeof buf - zs.avail_out);
    // need_buffers only means the output buffer filled, so the loop empties it and goes on. Output
    // room left over with no input left means the data ended early.
    if (ec == beast::zlib::error::end_of_stream) break;
    if (ec && ec != beast::zlib::error::need_buffers) return std::nullopt;
    if (zs.avail_out != 0 && zs.avail_in == 0) return std::nullopt;  // cut short
  }
  // The trailer: CRC-32 and length of what came out, then nothing more.
  const size_t trailer = packed.size() - zs.avail_in;
  // Exactly the 8 trailer bytes must remain, so a second member or trailing bytes make the result
  // nullopt.
  if (zs.avail_in != 8) return std::nullopt;
  auto le32 = [&](size_t i) {
    return static_cast<uint32_t>(byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 |
                                 static_cast<uint32_t>(byte(i + 3)) << 24);
  };
  boost::crc_32_type crc;
  crc.process_bytes(out.data(), out.size());
  // The length field holds the output size modulo 2^32, hence the cast.
  if (le32(trailer) != crc.checksum() || le32(trailer + 4) != static_cast<uint32_t>(out.size())) return std::nullopt;
  return out;
}

HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer a;
  http::response_parser<http::string_body> p;
  // Eager parsing reads the body along with the header. need_more is tolerated so a reply cut
  // short still yields its header and partial body.
  p.eager(true);
  p.body_limit(1ull << 30);
  beast::error_code ec;
  p.put(asio::buffer(raw), ec);
  // On a parse error or an incomplete header, a default-constructed answer is returned.
  if (ec && ec != http::error::need_more) return a;
  if (!p.is_header_done()) return a;
  // put_eof ends a body that the server delimits by closing the connection.
  if (!p.is_done()) p.put_eof(ec);
  auto& m = p.get();
  a.status = static_cast<int>(m.result_int());
  for (const auto& f : m) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.body = m.body();
  return a;
}

HttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                       const std::string& body) {
  return HttpRequestTo("127.0.0.1", port, method, target, headers, body);
}

namespace {

HttpAnswer Exchange(RawConn& c, const std::string& host, const std::string& method, const std::string& target,
                    const Headers& headers, const std::string& body);

}  // namespace

HttpAnswer HttpRequestTo(const std::string& host, uint16_t port, const std::string& method, const std::string& target,
                         const Headers& headers, const std::string& body) {
  RawConn c(host, port);
  return Exchange(c, host, method, target, headers, body);
}

HttpAnswer HttpRequestFrom(const std::string& source, uint16_t port, const std::string& method,
                           const std::string& target, const Headers& headers, const std::string& body) {
  RawConn c(source, "127.0.0.1", port);
  return Exchange(c, "127.0.0.1", method, target, headers, body);
}

namespace {

HttpAnswer Exchange(RawConn& c, const std::string& host, const std::string& method, const std::string& target,
                    const Headers& headers, const std::string& body) {
  if (!c.ok()) return {};
  // "Connection: close" makes the server close after answering, which is what ends ReadAll.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Transfer-Encoding") == 0)
      has_length = true;
  }
  // Content-Length is added unless the caller gave it or Transfer-Encoding, and also for a
  // bodiless POST or PUT: a POST with no body gets "Content-Length: 0".
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // A failed send is not reported; the answer then parses whatever was read, possibly nothing.
  c.Send(req);
  return ParseAnswer(c.ReadAll());
}

}  // namespace

// The client runs its own io_context only inside its calls, each up to a
// deadline. A read that times out is not cancelled (a cancelled websocket
// read fails the whole stream); it stays outstanding and the next call that
// runs the context continues it, so frames are never lost or torn.
struct WsClient::Impl {
  explicit Impl(std::atomic<int>& counter) : pings(counter) {}

  // Runs handlers until done() holds or the deadline passes.
  template <class Done>
  bool RunUntil(Done done, Steady::time_point deadline) {
    while (!done()) {
      // A stopped context returns at once from run calls until restarted, which happens whenever
      // all its work ran out.
      if (ioc.stopped()) ioc.restart();
      // Zero handlers run means either the deadline passed or no work is outstanding; either way
      // done() is checked once more before giving up.
      if (ioc.run_one_until(deadline) == 0) {
        if (Steady::now() >= deadline) return done();
        if (ioc.stopped()) return done();  // nothing outstanding: it cannot come true
      }
    }
    return true;
  }
  // reading keeps a second async_read from starting while one is outstanding; the stream allows
  // only one read at a time.
  void StartRead() {
    reading = true;
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        read_error = ec;
        return;
      }
      // Each complete message becomes one inbox entry, and the buffer is emptied for the next.
      inbox.push_back(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    });
  }
  void CloseSocket() {
    beast::error_code ec;
    ws.next_layer().close(ec);
  }

  // One operation's outcome, shared with its handler so that a handler run
  // after its call gave up never writes to a dead stack frame.
  struct Op {
    bool done = false;
    beast::error_code ec;
  };
  // The handler holds a shared_ptr to the Op, so the Op lives until the handler has run.
  static auto Handler(const std::shared_ptr<Op>& op) {
    return [op](beast::error_code ec, auto&&...) {
      op->ec = ec;
      op->done = true;
    };
  }

  std::atomic<int>& pings;
  asio::io_context ioc;  // first: outlives the stream and its operations
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  websocket::response_type handshake_res;
  bool reading = false;
  beast::error_code read_error;  // set once the stream's reading ended
  std::deque<std::string> inbox;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>(pings_)) {}

WsClient::~WsClient() {
  // Outstanding operations complete (aborted) while everything they touch is alive.
  impl_->CloseSocket();
  // Restarting and polling runs the aborted handlers now, while impl_ and the buffers they refer
  // to still exist.
  impl_->ioc.restart();
  impl_->ioc.poll();
}

bool WsClient::Connect(uint16_t port, const std::string& target, const Headers& headers,
                       const std::string& subprotocol_offer) {
  return ConnectTo("127.0.0.1", port, target, headers, subprotocol_offer);
}

bool WsClient::ConnectTo(const std::string& host, uint16_t port, const std::string& target, const Headers& headers,
                         const std::string& subprotocol_offer, const std::string& from) {
  Impl& im = *impl_;
  // One deadline covers the connect and the handshake together.
  const auto deadline = Steady::now() + std::chrono::seconds(5);
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (!from.empty()) {
    auto source = asio::ip::make_address(from, ec);
    if (ec) return false;
    // A source address requires the socket to be opened in host's address family and bound, with
    // port 0, before connecting.
    im.ws.next_layer().open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (!ec) im.ws.next_layer().bind({source, 0}, ec);
    if (ec) {
      im.CloseSocket();
      return false;
    }
  }
  auto connect = std::make_shared<Impl::Op>();
  im.ws.next_layer().async_connect({addr, port}, Impl::Handler(connect));
  if (!im.RunUntil([&] { return connect->done; }, deadline) || connect->ec) {
    im.CloseSocket();
    return false;
  }
  // The decorator adds the caller's headers and the subprotocol offer to the upgrade request.
  im.ws.set_option(websocket::stream_base::decorator([headers, subprotocol_offer](websocket::request_type& r) {
    for (const auto& [k, v] : headers) r.set(k, v);
    if (!subprotocol_offer.empty()) r.set(http::field::sec_websocket_protocol, subprotocol_offer);
  }));
  // Counts ping frames into pings_, which Impl also references.
  im.ws.control_callback([&pings = pings_](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  auto hs = std::make_shared<Impl::Op>();
  im.ws.async_handshake(im.handshake_res, host, target, Impl::Handler(hs));
  if (!im.RunUntil([&] { return hs->done; }, deadline)) {
    im.CloseSocket();
    return false;
  }
  // The handshake response is recorded even when the upgrade failed, so a test can read a refused
  // upgrade's status and body; the return value still reports the failure.
  handshake_.status = static_cast<int>(im.handshake_res.result_int());
  for (const auto& f : im.handshake_res)
    handshake_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  handshake_.body = im.handshake_res.body();
  return !hs->ec;
}

std::string WsClient::Read(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  // Queued messages are returned first; a read is started only when none is queued and the stream
  // has not ended, and an earlier read that is still outstanding is resumed rather than doubled.
  if (im.inbox.empty() && !im.read_error) {
    if (!im.reading) im.StartRead();
    im.RunUntil([&] { return !im.inbox.empty() || im.read_error; }, Steady::now() + timeout);
  }
  if (!im.inbox.empty()) {
    std::string text = std::move(im.inbox.front());
    im.inbox.pop_front();
    return text;
  }
  // Returns "" on time-out or error; closed_ is set only when the peer closed the websocket
  // normally.
  if (im.read_error == websocket::error::closed) closed_ = true;
  return "";
}

bool WsClient::ended() const { return static_cast<bool>(impl_->read_error); }

bool WsClient::Write(const std::string& text) {
  Impl& im = *impl_;
  // The frame must live as long as the operation, which may outlast this call.
  auto frame = std::make_shared<std::string>(text);
  auto op = std::make_shared<Impl::Op>();
  im.ws.text(true);
  im.ws.async_write(asio::buffer(*frame), [op, frame](beast::error_code ec, size_t) {
    op->ec = ec;
    op->done = true;
  });
  if (!im.RunUntil([&] { return op->done; }, Steady::now() + std::chrono::seconds(5))) {
    im.CloseSocket();  // a stuck write: this connection is finished
    return false;
  }
  return !op->ec;
}

void WsClient::Close(int code) {
  Impl& im = *impl_;
  auto op = std::make_shared<Impl::Op>();
  im.ws.async_close(websocket::close_code(static_cast<uint16_t>(code)), Impl::Handler(op));
  // Also waits for an outstanding read to finish, since the close makes it complete; the socket is
  // closed after at most 2 s either way.
  im.RunUntil([&] { return op->done && !im.reading; }, Steady::now() + std::chrono::seconds(2));
  im.CloseSocket();
}

void WsClient::Abort() {
  beast::error_code ec;
  // Shuts the TCP connection down without a close frame, so the peer sees the connection drop.
  impl_->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  impl_->CloseSocket();
}

}  // namespace qv::test
