#pragma once
// Where this platform keeps the installed camera library, how its registration is recognised, and how the
// camera's installer script is started.
#include "platform/environment.h"
#include "platform/process.h"

#include <filesystem>
#include <string>

namespace vp::platform {

// The machine-wide program data folder: ProgramData from the environment, else the platform's default.
std::filesystem::path programDataFolder(const Environment& env);

// The camera library the host loads: <ProgramData>/Velko/camera/x64/<the library's file name here>, the
// place the camera installer puts it.
std::filesystem::path cameraLibraryFile(const Environment& env);

// True when the camera's installer has registered the camera source for other programs. Never runs a shell.
bool cameraRegistered(const Environment& env);

// The installer script's file name on this platform.
std::string cameraInstallerName();

// How the installer script is started: detached from the host, without a shell command line, with the host's
// ProgramData so that it installs where the host looks.
ProcessSpec cameraInstallerCommand(const std::filesystem::path& script, const Environment& env);

} // namespace vp::platform
