#pragma once
// Error numbers of the C library (errno) as the system's text, for failures that are returned as values.
#include <string>

namespace vp::platform {

std::string errnoText(int err);

} // namespace vp::platform
