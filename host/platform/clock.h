#pragma once
// The wall clock in the user's time zone.
#include <ctime>

namespace vp::platform {

// The current local date and time.
std::tm localTimeNow();

} // namespace vp::platform
