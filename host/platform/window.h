#pragma once
// The windows of another program as the desktop sees them: here, the browser's window of the studio.
#include <optional>
#include <string>

namespace vp::platform {

// Asks the desktop to let nobody make the visible windows of that process smaller than the given size (in
// pixels of the whole window, whatever the program draws around its content included). The error text when
// there is no display to ask or the process has no visible window yet.
std::optional<std::string> setWindowMinimumSize(long processId, int width, int height);

} // namespace vp::platform
