#pragma once
// Threads as the operating system sees them: a name for the tools that list them, and a thread with a
// stack of a given size.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vp::platform {

// Names the calling thread; names longer than the system allows are cut. Failures are ignored: the name
// only helps debugging.
void nameThisThread(const char* name);

// Runs `work` on a new thread with the given stack size and joins it. The error text when the thread cannot
// be created.
std::optional<std::string> runOnThreadWithStack(std::size_t stackBytes, const std::function<void()>& work);

} // namespace vp::platform
