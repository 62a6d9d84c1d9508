#pragma once
// Facts about the machine the host asks once at start-up.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vp::platform {

// True when a graphical session is there to show a window in.
bool hasDisplay();
// True when the host runs with administrator rights (a browser then needs its sandbox switched off).
bool runningAsAdministrator();
// The first of the names found as an executable on the program path.
std::optional<std::filesystem::path> findProgram(std::initializer_list<std::string_view> names);
// The folder of the running executable, when it can be known.
std::optional<std::filesystem::path> executableFolder();

// Writing into a pipe whose reader has gone must fail as an error value, not end the process.
void ignoreBrokenPipes();
// True when a running browser holds this profile folder (a second browser would hand its window over to it).
bool browserProfileInUse(const std::filesystem::path& profileFolder);
// The process's own id, for names of per-run folders.
long processId();

} // namespace vp::platform
