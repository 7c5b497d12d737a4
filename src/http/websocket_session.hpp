// One live websocket connection after the 101 handshake, as handlers and the
// hub see it (the Beast stream stays inside websocket_session.cpp).
//
// Writes never block the caller: Send() puts the frame on the socket's own
// queue, written in order on the socket's strand, each write bounded by
// write_timeout. The queue is bounded in frames and in bytes, sized so that
// a socket that keeps reading takes a whole burst (one frame per session
// each tick, for thousands of sessions); only a socket whose queue still
// overflows, or whose write makes no progress within write_timeout (it
// stopped reading), is closed. Pings (empty payload) go every ping_interval; the read deadline is
// renewed by each pong only (the peer must answer pings). Inbound text or
// binary frames up to max_message bytes are handed to on_message, one at a
// time, on the server's handler pool (so they may block); larger frames close
// the socket (1009). Each inbound message may also cost at most max_message
// plus 2048 bytes read from the socket, frame headers and stray control
// frames included (pongs to our pings, and a client's pings up to one a
// second, are not counted), and must be complete within read_deadline of its
// first byte; one that breaks either bound gets no more bytes read and the
// socket a 1008 close, its on_close error "message over its byte budget" or
// "message unfinished past the read deadline".
//
// on_close runs exactly once, on the handler pool, when the socket is gone:
// after a read failure, a close from the peer, Close(), an overflow, a
// failed write or the read deadline passing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qv {

struct WsOptions {
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds read_deadline{60000};
  std::chrono::milliseconds write_timeout{10000};
  std::size_t max_message = 4096;          // inbound message limit (payload)
  std::size_t max_queue = 16384;           // outbound frames waiting
  std::size_t max_queue_bytes = 2u << 20;  // outbound bytes waiting
};

// Why the socket ended. close_code is the peer's close code (0 when the peer
// sent no close frame); error is "" for a clean close.
struct WsCloseInfo {
  int close_code = 0;
  std::string error;
  bool by_peer = false;       // the peer sent a close frame
  bool write_failed = false;  // a frame did not go out: a write error, the write deadline, a full send queue
};

class WebSocketSession {
 public:
  using MessageFn = std::function<void(const std::string& text)>;
  using CloseFn = std::function<void(const WsCloseInfo&)>;

  virtual ~WebSocketSession() = default;

  // Starts the keep-alive and the read loop. Call once, right after the
  // upgrade; callbacks may be empty (frames are then read and discarded).
  virtual void Start(const WsOptions& opts, MessageFn on_message, CloseFn on_close) = 0;
  // Queues one text frame; false when the socket is closed or the queue was
  // full (the socket is then closed).
  virtual bool Send(std::shared_ptr<const std::string> text) = 0;
  // Sends a close frame (1000 by default) and ends the socket.
  virtual void Close(int code = 1000) = 0;
  virtual bool IsOpen() const = 0;
  virtual const std::string& RemoteAddr() const = 0;
};

}  // namespace qv
