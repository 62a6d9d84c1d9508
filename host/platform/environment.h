#pragma once
// What the host learns from the environment it runs in: variables, the machine's name and the user's
// folders. Taken as a value of function objects so that tests hand in their own environment instead of
// changing the process's.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vp::platform {

struct Environment {
  // The value of an environment variable, or nullopt when it is unset.
  std::function<std::optional<std::string>(std::string_view name)> variable;
  // The machine's own name, or nullopt when the system does not tell it.
  std::function<std::optional<std::string>()> hostName;
};

// The environment of this process.
Environment processEnvironment();

// The user's home folder, or nullopt when it is not known.
std::optional<std::filesystem::path> homeFolder(const Environment& env);

// The user's per-user configuration folder (XDG_CONFIG_HOME, else ~/.config), or nullopt.
std::optional<std::filesystem::path> configFolder(const Environment& env);

// The user's Videos folder: the one the desktop names (XDG_VIDEOS_DIR), else "Videos" in the home folder,
// created when missing; nullopt only for a user without a home folder.
std::optional<std::filesystem::path> videosFolder(const Environment& env);

// The folder under which per-user application data lives (LOCALAPPDATA, else XDG_DATA_HOME, else
// ~/.local/share), or nullopt when none of them is known.
std::optional<std::filesystem::path> localAppDataFolder(const Environment& env);

} // namespace vp::platform
