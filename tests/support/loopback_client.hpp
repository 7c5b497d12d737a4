// Real clients for tests over loopback: a raw socket, a small HTTP/1.1
// client and a websocket client (Beast, blocking, with receive time-outs so
// a broken server fails the test instead of hanging it).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

// A TCP connection to 127.0.0.1:port.
class RawConn {
 public:
  explicit RawConn(uint16_t port, std::chrono::milliseconds recv_timeout = std::chrono::milliseconds(5000));
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Reads what arrives until the peer closes or the time-out passes.
  std::string ReadAll();
  // Reads until `marker` has arrived (or close/time-out); returns all read.
  std::string ReadUntil(const std::string& marker);
  // True when the peer has closed (reads return 0) within the time-out.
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

// One request on a fresh connection ("Connection: close").
HttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "");

// Parses one HTTP/1.1 answer out of raw bytes (Content-Length bodies).
HttpAnswer ParseAnswer(const std::string& raw);

class WsClient {
 public:
  WsClient();
  ~WsClient();
  // Handshake on target; fills the answer of a refused handshake. Returns
  // true when upgraded.
  bool Connect(uint16_t port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& subprotocol_offer = "");
  const HttpAnswer& handshake() const { return handshake_; }
  // Next text frame, "" on time-out or close. Answers pings while reading.
  std::string Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool Write(const std::string& text);
  void Close(int code = 1000);
  // Drops the TCP connection without a close frame.
  void Abort();
  // Stop answering pings: the socket is simply not read any more.
  bool closed_by_server() const { return closed_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  HttpAnswer handshake_;
  bool closed_ = false;
};

}  // namespace qv::test
