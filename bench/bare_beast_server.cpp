// The reference for the portal benchmark: the smallest server this stack
// makes, one I/O thread answering every request 204 with keep-alive. It
// reads nothing, looks nothing up and keeps nothing, so its rate is the
// limit of Asio and Beast on this machine.
//
//   bare_beast_server [ADDRESS] [PORT]      (default 127.0.0.1 3001)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Answer();
    });
  }

 private:
  void Answer() {
    res_ = {};
    res_.version(req_.version());
    res_.result(http::status::no_content);
    res_.keep_alive(req_.keep_alive());
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->Read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::empty_body> req_;
  http::response<http::empty_body> res_;
};

void Accept(tcp::acceptor& a) {
  a.async_accept([&a](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Connection>(std::move(s))->Read();
    }
    Accept(a);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1";
  const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 3001);
  asio::io_context io(1);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(address, ec), port);
  if (ec) {
    std::fprintf(stderr, "bare_beast_server: bad address %s\n", address.c_str());
    return 2;
  }
  tcp::acceptor acceptor(io);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "bare_beast_server: %s\n", ec.message().c_str());
    return 1;
  }
  Accept(acceptor);
  io.run();
  return 0;
}
