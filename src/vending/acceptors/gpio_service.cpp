// GpioService: sysfs GPIO coin input and relay output, the pulse counter and
// the coin worker.
#include "vending/acceptors/gpio_service.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/files.hpp"
#include "core/log.hpp"

namespace qv {

namespace {

std::string Errno(int err) { return std::strerror(err); }

// Each of the three failure points (open, WriteAll, close) yields "write <path>: <cause>".
// WriteAll reports its error as a returned number rather than through errno, and the descriptor is
// still closed on that path.
Status WriteFile(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error("write " + path.string() + ": " + Errno(errno));
  if (int err = WriteAll(fd, text); err != 0) {
    ::close(fd);
    return Status::Error("write " + path.string() + ": " + Errno(err));
  }
  if (::close(fd) != 0) return Status::Error("write " + path.string() + ": " + Errno(errno));
  return Status();
}

}  // namespace

// ---- EpollEdgeSource --------------------------------------------------------

Status EpollEdgeSource::Arm() {
  // Disarm runs first, so a re-arm after a failed attempt or a failed Wait closes the previous
  // epoll instance instead of leaking it.
  Disarm();
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return Status::Of(kNoEpoll, "epoll_create1: " + Errno(errno));
  char buf[2];
  (void)::pread(fd_, buf, sizeof buf, 0);  // clears the pending state of the attribute
  epoll_event ev{};
  // EPOLLPRI is how a sysfs value file signals a change on an edge-configured pin. With EPOLLET,
  // each change is reported once instead of on every wait.
  ev.events = EPOLLPRI | EPOLLET;
  ev.data.fd = fd_;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd_, &ev) != 0) {
    // errno is saved before Disarm, because the close inside Disarm may overwrite it.
    int err = errno;
    Disarm();
    return Status::Error("epoll_ctl: " + Errno(err));
  }
  return Status();
}

// The loop retries only on EINTR, so a signal is not mistaken for a source failure; each retry
// waits the full timeout again. A zero timeout returns at once, which is how DetectLoop asks for
// an immediate check.
Result<bool> EpollEdgeSource::Wait(std::chrono::milliseconds timeout) {
  if (epfd_ < 0) return Status::Error("epoll_wait: not armed");
  epoll_event ev{};
  int n;
  do {
    n = ::epoll_wait(epfd_, &ev, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::Error("epoll_wait: " + Errno(errno));
  if (n == 0) return false;
  // The read after each event mirrors the one in Arm, so the next edge is reported afresh.
  char buf[2];
  (void)::pread(fd_, buf, sizeof buf, 0);  // the value itself is not used
  return true;
}

// Disarm can be called any number of times. It never closes fd_, which GpioService opens and
// closes.
void EpollEdgeSource::Disarm() {
  if (epfd_ >= 0) ::close(epfd_);
  epfd_ = -1;
}

// ---- GpioService -----------------------------------------------------------

GpioService::GpioService(int coin_pin, int relay_pin, double pulse_value, int debounce_ms, GpioOptions opts)
    : coin_pin_(coin_pin),
      relay_pin_(relay_pin),
      pulse_per_peso_(pulse_value > 0 ? pulse_value : 1),
      debounce_ms_(debounce_ms > 0 ? debounce_ms : 50),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()) {}

// Calling Stop here joins both threads before the members they use are destroyed.
GpioService::~GpioService() { Stop(); }

// WorkerLoop copies on_coin_ under the same mu_, so the callback may be replaced while coins are
// flowing.
void GpioService::SetCoinCallback(std::function<void(double)> fn) {
  std::lock_guard l(mu_);
  on_coin_ = std::move(fn);
}

Status GpioService::WriteAttr(int pin, const std::string& attr, const std::string& value) {
  return WriteFile(opts_.sysfs_root / ("gpio" + std::to_string(pin)) / attr, value);
}

Status GpioService::Export(int pin, const std::string& direction) {
  (void)WriteFile(opts_.sysfs_root / "export", std::to_string(pin));  // fails when already exported
  // The pause is skipped when export_settle is zero or negative.
  if (opts_.export_settle.count() > 0) std::this_thread::sleep_for(opts_.export_settle);
  return WriteAttr(pin, "direction", direction);
}

void GpioService::Unexport(int pin) { (void)WriteFile(opts_.sysfs_root / "unexport", std::to_string(pin)); }

Status GpioService::Start() {
  // started_ is never cleared, so a service cannot be started again after Stop.
  if (started_) return Status::Error("gpio: already started");
  log::Info("gpio: initializing pins", {{"coinPin", coin_pin_}, {"relayPin", relay_pin_}});
  if (Status s = Export(coin_pin_, "in"); !s.ok()) return s.Wrap("export coin pin " + std::to_string(coin_pin_));
  if (Status s = WriteAttr(coin_pin_, "edge", "falling"); !s.ok())
    return s.Wrap("set edge coin pin " + std::to_string(coin_pin_));
  // A relay failure only logs a warning. Coin detection still starts without the relay.
  if (relay_pin_ > 0) {
    if (Status s = Export(relay_pin_, "out"); !s.ok()) {
      log::Warn("gpio: failed to export relay pin", {{"pin", relay_pin_}, {"error", s.message()}});
    } else {
      (void)WriteAttr(relay_pin_, "value", "0");
      log::Info("gpio: relay initialized (coinslot off)", {{"pin", relay_pin_}});
    }
  }
  auto value_path = opts_.sysfs_root / ("gpio" + std::to_string(coin_pin_)) / "value";
  value_fd_ = ::open(value_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (value_fd_ < 0) return Status::Error("open coin pin value: open " + value_path.string() + ": " + Errno(errno));

  // Options can supply another source built over the same descriptor; otherwise the epoll source
  // is used.
  source_ = opts_.edge_source ? opts_.edge_source(value_fd_) : std::make_unique<EpollEdgeSource>(value_fd_);
  started_ = true;
  worker_ = std::thread([this] { WorkerLoop(); });
  detector_ = std::thread([this] { DetectLoop(); });
  log::Info("gpio: started");
  return Status();
}

Status GpioService::SetRelay(bool flag) {
  if (relay_pin_ <= 0) return Status();
  std::lock_guard l(relay_mu_);
  // Stop sets stopped_ before it takes relay_mu_ for its final write. A SetRelay holding the lock
  // first writes before Stop does; one arriving later sees stopped_ and writes nothing.
  if (stopped_.load()) return Status();
  // flag true writes "0", false writes "1".
  return WriteAttr(relay_pin_, "value", flag ? "0" : "1");
}

void GpioService::Deliver(int pulses) {
  {
    std::lock_guard l(q_mu_);
    queue_.push_back(pulses);
  }
  // The notify happens after the lock is released, so the woken worker does not block on q_mu_.
  q_cv_.notify_one();
}

void GpioService::DetectLoop() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto debounce = milliseconds(debounce_ms_);
  std::optional<Steady> last_pulse;  // carries over from one coin to the next
  int pulses = 0;
  // backoff doubles on each consecutive failure and returns to min_backoff once an edge arrives.
  milliseconds backoff = opts_.min_backoff;

  while (!stop_.StopRequested()) {
    if (Status s = source_->Arm(); !s.ok()) {
      log::Error(s.Is(kNoEpoll) ? "gpio: failed to create epoll" : "gpio: epoll_ctl failed",
                 {{"error", s.message()}, {"retryMs", static_cast<int64_t>(backoff.count())}});
      if (stop_.WaitFor(backoff)) break;
      // With the default options, the back-off goes 100, 200, 400, 800, 1600, 3200 ms, then
      // min(6400, 5000) = 5000 ms from then on.
      backoff = std::min(backoff * 2, opts_.max_backoff);
      continue;
    }
    log::Info("gpio: coin detection started", {{"pin", coin_pin_}});

    while (!stop_.StopRequested()) {
      // Wait no longer than the moment the current coin would be complete,
      // so a coin is reported promptly and the gap is judged exactly.
      milliseconds timeout = kPollTimeout;
      if (pulses > 0) {
        // Example: last pulse at 1000 ms and now 1150 gives 1000+300+1-1150 = 151, clamped to 100;
        // at 1250 it gives 51. The extra 1 ms makes now - last_pulse exceed kCoinGap strictly when
        // Wait times out, which the > checks below need.
        auto until_done = *last_pulse + kCoinGap + milliseconds(1) - clock_.SteadyNow();
        timeout = std::clamp(duration_cast<milliseconds>(until_done), milliseconds(0), kPollTimeout);
      }
      auto edge = source_->Wait(timeout);
      if (!edge.ok()) {
        log::Error("gpio: epoll_wait failed",
                   {{"error", edge.status().message()}, {"retryMs", static_cast<int64_t>(backoff.count())}});
        // Breaking out of the inner loop leads to Disarm, delivery of the pulses counted so far,
        // and a re-arm after the back-off.
        break;
      }
      const Steady now = clock_.SteadyNow();
      if (*edge) {
        backoff = opts_.min_backoff;  // healthy again
        // last_pulse is not moved for a dropped edge, so debounce is measured from the last
        // counted pulse. With 50 ms: edges at 0, 30, 60 count 0 and 60.
        if (last_pulse && now - *last_pulse < debounce) continue;
        // A late edge first completes the previous coin, then counts as pulse 1 of the next one.
        if (pulses > 0 && now - *last_pulse > kCoinGap) {  // this edge begins the next coin
          log::Info("gpio: coin detected", {{"pulses", pulses}, {"pesos", pulses / pulse_per_peso_}});
          Deliver(pulses);
          pulses = 0;
        }
        last_pulse = now;
        ++pulses;
        log::Debug("gpio: pulse detected", {{"count", pulses}});
      }
      // This check also runs on time-outs, which is how a coin completes when no further edge
      // comes. Right after a counted edge, now equals last_pulse, so it does not fire then.
      if (pulses > 0 && now - *last_pulse > kCoinGap) {
        log::Info("gpio: coin detected", {{"pulses", pulses}, {"pesos", pulses / pulse_per_peso_}});
        Deliver(pulses);
        pulses = 0;
      }
    }
    source_->Disarm();
    // On stop, the pending pulses are delivered once at the end of the method, not here.
    if (stop_.StopRequested()) break;
    // The source failed: keep what was counted, then re-arm after a pause.
    if (pulses > 0) {
      log::Info("gpio: coin detected", {{"pulses", pulses}, {"pesos", pulses / pulse_per_peso_}});
      Deliver(pulses);
      pulses = 0;
    }
    if (stop_.WaitFor(backoff)) break;
    backoff = std::min(backoff * 2, opts_.max_backoff);
  }
  // A second Disarm is harmless because Disarm can be repeated.
  source_->Disarm();
  if (pulses > 0) Deliver(pulses);  // a coin cut short by the stop still counts
}

void GpioService::WorkerLoop() {
  for (;;) {
    int pulses;
    {
      std::unique_lock l(q_mu_);
      q_cv_.wait(l, [&] { return !queue_.empty() || worker_done_; });
      // The worker returns only once the queue is empty, so coins queued before worker_done_ are
      // still delivered.
      if (queue_.empty()) return;
      pulses = queue_.front();
      queue_.pop_front();
    }
    // Example: 10 pulses with pulse_per_peso 2 gives 5.0 pesos.
    const double pesos = pulses / pulse_per_peso_;
    std::function<void(double)> cb;
    {
      std::lock_guard l(mu_);
      // The callback is copied and then called outside mu_, so it may call SetCoinCallback itself
      // without deadlocking.
      cb = on_coin_;
    }
    if (cb) {
      cb(pesos);
    } else {
      log::Warn("gpio: coin detected without a coin handler", {{"pulses", pulses}, {"pesos", pesos}});
    }
  }
}

void GpioService::Stop() {
  // exchange makes Stop run once. Even on a never-started service, it sets stopped_, so later
  // SetRelay calls do nothing.
  if (stopped_.exchange(true)) return;
  if (!started_) return;
  stop_.RequestStop();
  if (detector_.joinable()) detector_.join();  // before the descriptor goes away
  {
    std::lock_guard l(q_mu_);
    // worker_done_ is set only after the detector has joined, so the detector's final Deliver is
    // already queued when the worker drains.
    worker_done_ = true;
  }
  q_cv_.notify_one();
  if (worker_.joinable()) worker_.join();
  // The source is destroyed before value_fd_ is closed, since its epoll registration refers to
  // that descriptor.
  source_.reset();
  if (value_fd_ >= 0) ::close(value_fd_);
  value_fd_ = -1;
  if (coin_pin_ > 0) Unexport(coin_pin_);
  if (relay_pin_ > 0) {
    // The acceptor off before the line is let go: on boards whose line keeps
    // its level, a held slot's "1" would leave it taking coins nobody counts.
    std::lock_guard l(relay_mu_);
    // A failed write only warns; the pin is unexported regardless.
    if (Status st = WriteAttr(relay_pin_, "value", "0"); !st.ok()) {
      log::Warn("gpio: relay off at stop failed", {{"error", st.message()}});
    }
    Unexport(relay_pin_);
  }
  log::Info("gpio: stopped");
}

}  // namespace qv
