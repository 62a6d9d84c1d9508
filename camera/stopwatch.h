#pragma once

#include <cstdint>

namespace velko {

// Measures time on the high-resolution counter; unlocked, one owner thread.
class Stopwatch {
public:
  Stopwatch();
  void restart();
  // Seconds since the start.
  float elapsed() const;
  // Moves the start later by `seconds`, so that a fixed schedule keeps its cadence.
  void advance(double seconds);

private:
  std::int64_t start_;
  std::int64_t frequency_;
};

} // namespace velko
