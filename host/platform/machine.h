#pragma once
// Facts about the machine the host asks once at start-up.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
// A new folder in the system's temporary folder, named by the prefix and random characters, owned by the user
// and open to nobody else; never one that existed before. The system's message when it cannot be made.
std::variant<std::filesystem::path, std::string> makePrivateTemporaryFolder(const std::string& prefix);

} // namespace vp::platform
