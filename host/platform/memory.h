#pragma once
// Memory that held a secret.
#include <cstdint>
#include <span>

namespace vp::platform {

// Overwrites the bytes with zeros in a way the compiler may not leave out.
void wipe(std::span<std::uint8_t> bytes);

} // namespace vp::platform
