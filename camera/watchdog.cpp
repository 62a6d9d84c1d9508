/*
 * Runs a callback on a background thread at a steady interval, either to beat or to watch a
 * counter and update the alive flag that isAlive reads.
 */
#include "watchdog.h"

#include <atomic>
#include <thread>

#include "os.h"
#include "stopwatch.h"

namespace velko {

struct Watchdog::State {
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{true};
  std::thread thread;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    stop.store(true);
    if (thread.joinable()) {
      thread.join();
    }
  }
};

Watchdog Watchdog::createHeartbeat(double interval, std::function<void()> beat) {
  Watchdog watchdog;
  watchdog.state_ = std::make_shared<State>();
  // The thread gets a raw pointer: a shared one would keep State alive, and its joining destructor
  // would never run.
  State* state = watchdog.state_.get();
  state->thread = std::thread([state, interval, beat = std::move(beat)] {
    while (!state->stop.load()) {
      os::preciseSleep(interval);
      beat();
    }
  });
  return watchdog;
}

Watchdog Watchdog::createMonitor(double interval, double timeout, std::function<std::uint8_t()> read) {
  Watchdog watchdog;
  watchdog.state_ = std::make_shared<State>();
  State* state = watchdog.state_.get();
  state->thread = std::thread([state, interval, timeout, read = std::move(read)] {
    std::uint8_t lastSeen = read();
    Stopwatch sinceChange;
    while (!state->stop.load()) {
      os::preciseSleep(interval);
      const std::uint8_t value = read();
      // Any different value counts as life, so the 8-bit counter may wrap from 255 to 0.
      if (value != lastSeen) {
        lastSeen = value;
        state->alive.store(true);
        sinceChange.restart();
      }
      // The flag isn't final: a later change sets it to true again.
      if (sinceChange.elapsed() > timeout) {
        state->alive.store(false);
      }
    }
  });
  return watchdog;
}

bool Watchdog::isAlive() const {
  return state_ && state_->alive.load();
}

} // namespace velko
