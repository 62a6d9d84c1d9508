/*
 * Turns counter ticks since start_ into seconds, using the frequency read once at construction.
 */
#include "stopwatch.h"

#include <cmath>

#include "os.h"

namespace velko {

Stopwatch::Stopwatch() : start_(os::performanceCounter()), frequency_(os::performanceFrequency()) {}

void Stopwatch::restart() {
  start_ = os::performanceCounter();
}

float Stopwatch::elapsed() const {
  return static_cast<float>(static_cast<double>(os::performanceCounter() - start_) /
                            static_cast<double>(frequency_));
}

void Stopwatch::advance(double seconds) {
  // Counts from the old start, not from now, so lateness doesn't add up.
  start_ += std::llround(static_cast<double>(frequency_) * seconds);
}

} // namespace velko
