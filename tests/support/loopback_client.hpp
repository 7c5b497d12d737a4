// Real clients for tests: a raw TCP connection, a small HTTP/1.1 client and
// a websocket client, to 127.0.0.1 unless a host is given (for a client
// namespace talking to a gateway address).
//
// Every operation is bounded: a raw connection's reads end at its receive
// time-out, and the websocket client runs its own I/O context only up to
// each call's deadline, so a broken or silent server fails the test instead
// of hanging it. None of these objects may be used by two threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A TCP connection to host:port (IPv4 or IPv6 literal), optionally from a
// given local address (another 127.0.0.x, to speak as several peers).
class RawConn {
 public:
  explicit RawConn(uint16_t port, std::chrono::milliseconds recv_timeout = std::chrono::milliseconds(5000));
  RawConn(const std::string& host, uint16_t port,
          std::chrono::milliseconds recv_timeout = std::chrono::milliseconds(5000), const std::string& source = "");
  // From a chosen local address (another loopback address such as
  // 127.0.0.2, so one server sees two clients); "" lets the kernel choose.
  RawConn(const std::string& source, const std::string& host, uint16_t port,
          std::chrono::milliseconds recv_timeout = std::chrono::milliseconds(5000))
      : RawConn(host, port, recv_timeout, source) {}
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Reads what arrives until the peer closes or one read waits longer than
  // the receive time-out.
  std::string ReadAll();
  // Reads until `marker` has arrived (or close/time-out); returns all read.
  std::string ReadUntil(const std::string& marker);
  // True when the peer has closed (reads return 0 or a reset) within the
  // time-out; false when it stays open.
  bool WaitClosed();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // first, any case
};

// One request on a fresh connection ("Connection: close"); status 0 when no
// answer came within the connection's receive time-out.
HttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                       const std::string& body = "");
HttpAnswer HttpRequestTo(const std::string& host, uint16_t port, const std::string& method, const std::string& target,
                         const Headers& headers = {}, const std::string& body = "");
// The same to 127.0.0.1 from the local address `source` (e.g. 127.0.0.2).
HttpAnswer HttpRequestFrom(const std::string& source, uint16_t port, const std::string& method,
                           const std::string& target, const Headers& headers = {}, const std::string& body = "");

// Parses one HTTP/1.1 answer out of raw bytes (Content-Length bodies).
HttpAnswer ParseAnswer(const std::string& raw);

// A gzip body (one member) decompressed by a decoder of its own, not the
// server's encoder: header, inflate, then the CRC-32 and length of the
// trailer checked; nullopt when it is not valid gzip. In process, so a
// loaded machine cannot make it time out.
std::optional<std::string> Gunzip(const std::string& packed);

// A websocket client. Frames and pings are only read inside Read (and while
// a Write or Close waits), so a client that is not reading stops answering
// pings, as a stalled phone would.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connect and handshake on target within 5 s; fills the answer of a
  // refused handshake. Returns true when upgraded.
  bool Connect(uint16_t port, const std::string& target, const Headers& headers = {},
               const std::string& subprotocol_offer = "");
  // from not empty: the connection's source address (inside a namespace,
  // call it from RunInNetns: the socket stays in that namespace).
  bool ConnectTo(const std::string& host, uint16_t port, const std::string& target, const Headers& headers = {},
                 const std::string& subprotocol_offer = "", const std::string& from = "");
  const HttpAnswer& handshake() const { return handshake_; }

  // The next text frame, or "" when none arrived within `timeout` or the
  // connection ended. A time-out leaves the connection usable: the read
  // stays pending and the next Read continues it.
  std::string Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Sends one text frame within 5 s.
  bool Write(const std::string& text);
  // Close handshake with `code`, at most 2 s; then the socket is closed.
  void Close(int code = 1000);
  // Drops the TCP connection without a close frame.
  void Abort();

  bool closed_by_server() const { return closed_; }
  // True once a Read found the connection ended (a close frame or a broken
  // connection).
  bool ended() const;
  // Pings received so far (any thread may ask).
  int pings_received() const { return pings_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  HttpAnswer handshake_;
  bool closed_ = false;
  std::atomic<int> pings_{0};
};

}  // namespace qv::test
