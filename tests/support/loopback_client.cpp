// Loopback test clients (see loopback_client.hpp).
#include "loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {
void SetRecvTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
}  // namespace

RawConn::RawConn(uint16_t port, std::chrono::milliseconds recv_timeout) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  SetRecvTimeout(fd_, recv_timeout);
}

RawConn::~RawConn() {
  if (fd_ >= 0) close(fd_);
}

bool RawConn::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConn::ReadAll() { return ReadUntil(std::string()); }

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

bool RawConn::WaitClosed() {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string HttpAnswer::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer a;
  http::response_parser<http::string_body> p;
  p.eager(true);
  p.body_limit(1ull << 30);
  beast::error_code ec;
  p.put(asio::buffer(raw), ec);
  if (ec && ec != http::error::need_more) return a;
  if (!p.is_header_done()) return a;
  if (!p.is_done()) p.put_eof(ec);
  auto& m = p.get();
  a.status = static_cast<int>(m.result_int());
  for (const auto& f : m) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.body = m.body();
  return a;
}

HttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  RawConn c(port);
  if (!c.ok()) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Transfer-Encoding") == 0)
      has_length = true;
  }
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.Send(req);
  return ParseAnswer(c.ReadAll());
}

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  beast::flat_buffer buf;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

bool WsClient::Connect(uint16_t port, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& subprotocol_offer) {
  beast::error_code ec;
  auto& sock = impl_->ws.next_layer();
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  SetRecvTimeout(sock.native_handle(), std::chrono::milliseconds(5000));
  impl_->ws.set_option(websocket::stream_base::decorator([headers, subprotocol_offer](websocket::request_type& r) {
    for (const auto& [k, v] : headers) r.set(k, v);
    if (!subprotocol_offer.empty()) r.set(http::field::sec_websocket_protocol, subprotocol_offer);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1", target, ec);
  handshake_.status = static_cast<int>(res.result_int());
  for (const auto& f : res) handshake_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  handshake_.body = res.body();
  return !ec;
}

std::string WsClient::Read(std::chrono::milliseconds timeout) {
  SetRecvTimeout(impl_->ws.next_layer().native_handle(), timeout);
  beast::error_code ec;
  impl_->buf.consume(impl_->buf.size());
  impl_->ws.read(impl_->buf, ec);
  if (ec) {
    if (ec == websocket::error::closed) closed_ = true;
    return "";
  }
  return beast::buffers_to_string(impl_->buf.data());
}

bool WsClient::Write(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

void WsClient::Close(int code) {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code(static_cast<uint16_t>(code)), ec);
}

void WsClient::Abort() {
  beast::error_code ec;
  impl_->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
}

}  // namespace qv::test
