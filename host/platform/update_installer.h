#pragma once
// Starting a downloaded installer of a new version of the program.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vp::platform {

// The argument that starts the installer in passive mode: it shows its progress and asks nothing.
extern const char* const PASSIVE_INSTALL_FLAG;

// Writes the installer's bytes into a new folder that only this user can reach and starts it there in
// passive mode, detached from the host so that it outlives it. Only ever given bytes whose signature was
// checked. The error is the system's text.
std::optional<std::string> startInstaller(std::span<const std::uint8_t> package);

} // namespace vp::platform
