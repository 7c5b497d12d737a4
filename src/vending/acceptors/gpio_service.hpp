// The machine's own coin acceptor over sysfs GPIO: the coin input (falling
// edges, a train of pulses per coin) and the optional relay output that
// enables the acceptor while a customer holds the coin slot.
//
// Three parts, so that no pulse is lost while a coin is being handled:
//   * the detector thread waits for edges (EdgeSource) and only counts: an
//     edge closer than debounce_ms to the last counted pulse is ignored; a
//     coin is complete when more than 300 ms pass after its last pulse (an
//     edge arriving later than that starts the next coin);
//   * completed coins go through a queue to the worker thread, which turns
//     pulses into pesos (pulses / pulse_per_peso) and calls the coin callback;
//   * the relay is written on the caller's thread.
// An edge-source failure does not end detection: pulses counted so far are
// delivered, the source is re-armed after a back-off that doubles up to a
// ceiling, and detection goes on.
//
// Stop joins the detector before the coin pin's value file is closed, then
// lets the worker deliver what was queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/status.hpp"

namespace qv {

// No epoll instance could be made (Arm's failure before any registration).
inline constexpr Reason kNoEpoll{Code::kError, "epoll_create1 failed"};

// Where the detector's edges come from.
class EdgeSource {
 public:
  virtual ~EdgeSource() = default;
  // Prepares waiting (epoll instance, first read, registration); a failure
  // to make the epoll instance is made from kNoEpoll.
  virtual Status Arm() = 0;
  // Waits up to `timeout` for one edge: true for an edge, false on time-out.
  virtual Result<bool> Wait(std::chrono::milliseconds timeout) = 0;
  // Releases what Arm made; safe to call when not armed.
  virtual void Disarm() = 0;
};

// Edge events of an open sysfs "value" file (EPOLLPRI | EPOLLET). The file
// descriptor stays owned by the caller.
class EpollEdgeSource final : public EdgeSource {
 public:
  explicit EpollEdgeSource(int value_fd) : fd_(value_fd) {}
  ~EpollEdgeSource() override { Disarm(); }
  Status Arm() override;
  Result<bool> Wait(std::chrono::milliseconds timeout) override;
  void Disarm() override;

 private:
  int fd_;
  int epfd_ = -1;
};

struct GpioOptions {
  std::filesystem::path sysfs_root = "/sys/class/gpio";
  std::chrono::milliseconds export_settle{50};  // wait after "export"
  Clock* clock = nullptr;                       // null: the real clock
  // The detector's edge source over the opened value file; null: epoll.
  std::function<std::unique_ptr<EdgeSource>(int value_fd)> edge_source;
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
};

class GpioService {
 public:
  static constexpr std::chrono::milliseconds kCoinGap{300};
  static constexpr std::chrono::milliseconds kPollTimeout{100};

  // Pins are sysfs numbers (ResolveGPIOPin); relay_pin <= 0 means no relay.
  // pulse_value <= 0 counts as 1 pulse per peso; debounce_ms <= 0 as 50.
  GpioService(int coin_pin, int relay_pin, double pulse_value, int debounce_ms, GpioOptions opts = {});
  ~GpioService();  // Stop()
  GpioService(const GpioService&) = delete;
  GpioService& operator=(const GpioService&) = delete;

  void SetCoinCallback(std::function<void(double pesos)> fn);

  // Exports the pins, sets the coin pin's edge, switches the relay off and
  // starts the detector. Errors: "export coin pin N: ...", "set edge coin
  // pin N: ...", "open coin pin value: ...".
  Status Start();
  // true writes "0" (acceptor on through the inverted relay), false "1".
  // Error "write <path>: <cause>". No relay, or after Stop (the pin is
  // unexported then): nothing, no error.
  Status SetRelay(bool flag);
  // Idempotent; see the top of the file. After the last coin is delivered
  // it writes the relay off ("0") before unexporting its pin, whatever the
  // holds are; a SetRelay racing it never writes after it.
  void Stop();

  int coin_pin() const { return coin_pin_; }
  int relay_pin() const { return relay_pin_; }
  double pulse_per_peso() const { return pulse_per_peso_; }
  int debounce_ms() const { return debounce_ms_; }

 private:
  Status WriteAttr(int pin, const std::string& attr, const std::string& value);
  Status Export(int pin, const std::string& direction);
  void Unexport(int pin);
  void DetectLoop();
  void WorkerLoop();
  void Deliver(int pulses);

  const int coin_pin_;
  const int relay_pin_;
  const double pulse_per_peso_;
  const int debounce_ms_;
  GpioOptions opts_;
  Clock& clock_;

  std::mutex mu_;  // over on_coin_
  std::function<void(double)> on_coin_;

  StopToken stop_;
  int value_fd_ = -1;
  std::unique_ptr<EdgeSource> source_;
  std::thread detector_;
  std::thread worker_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};  // SetRelay reads it from other threads
  std::mutex relay_mu_;               // over the relay's writes and its unexport

  std::mutex q_mu_;  // over queue_ and worker_done_
  std::condition_variable q_cv_;
  std::deque<int> queue_;  // pulse counts of completed coins
  bool worker_done_ = false;
};

}  // namespace qv
