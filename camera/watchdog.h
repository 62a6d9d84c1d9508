#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace velko {

// A background thread that either beats a counter (heartbeat) or watches the other side's counter
// (monitor). Copies share the thread; the last one to go stops and joins it.
class Watchdog {
public:
  Watchdog() = default;

  static Watchdog createHeartbeat(double interval, std::function<void()> beat);
  // Alive until the counter read by `read` stays unchanged for longer than `timeout`.
  static Watchdog createMonitor(double interval, double timeout, std::function<std::uint8_t()> read);

  // False for an empty watchdog.
  bool isAlive() const;
  void reset() { state_.reset(); }

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace velko
