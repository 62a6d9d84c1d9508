#pragma once
// What the X server says about the top-level windows of a display, kept apart from Xlib's macros.
#include <optional>
#include <string>
#include <utility>

namespace vp::test {

// The minimum size in the WM_NORMAL_HINTS of the visible top-level window of that width, when it has one.
std::optional<std::pair<int, int>> minimumSizeOfWindow(const std::string& display, int width);

} // namespace vp::test
