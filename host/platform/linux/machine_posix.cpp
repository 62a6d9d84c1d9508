/*
 * Answers separate questions about the machine and this process from the environment, /proc,
 * symbolic links and system calls, keeping no state between calls, though ignoring SIGPIPE changes
 * the whole process.
 */
#include "platform/machine.h"

#include "platform/errors.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <unistd.h>

namespace vp::platform {

bool hasDisplay() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool runningAsAdministrator() {
  return ::geteuid() == 0;
}

std::optional<std::filesystem::path> findProgram(std::initializer_list<std::string_view> names) {
  const char* pathVar = std::getenv("PATH");
  std::string path = pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
  // The order of names beats the order of PATH: the first name found in a late folder wins over
  // the second in an early one.
  for (auto name : names) {
    std::size_t start = 0;
    // With "/bin:" the second round has start == 5 == size, so the trailing colon still yields an
    // empty entry, read as the current folder.
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos)
        end = path.size();
      std::filesystem::path dir = path.substr(start, end - start);
      if (dir.empty())
        dir = ".";
      auto candidate = dir / std::string(name);
      // Folders pass X_OK as well, so they are ruled out separately.
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
        return candidate;
      start = end + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> executableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty())
    return std::nullopt;
  return exe.parent_path();
}

void ignoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

bool browserProfileInUse(const std::filesystem::path& profileFolder) {
  // Chromium marks a profile in use with the link "SingletonLock" -> "<host name>-<process id>".
  std::error_code ec;
  auto target = std::filesystem::read_symlink(profileFolder / "SingletonLock", ec).string();
  if (ec)
    return false;
  // Host names may contain dashes: "my-pc-4321" splits at the last one into "my-pc" and 4321.
  auto dash = target.rfind('-');
  if (dash == std::string::npos)
    return false;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  if (target.substr(0, dash) != host)
    return true; // held from another machine sharing the folder: do not touch it
  long pid = std::strtol(target.c_str() + dash + 1, nullptr, 10);
  // Signal 0 only tests for existence, and EPERM means the process exists under another user. Text
  // that is no number gives pid 0, which kill() would take as the caller's own process group.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::variant<std::filesystem::path, std::string> makePrivateTemporaryFolder(const std::string& prefix) {
  std::error_code ec;
  auto root = std::filesystem::temp_directory_path(ec);
  if (ec)
    return ec.message();
  // mkdtemp makes the folder itself, mode 0700, and fails rather than take one that is already there.
  std::string pattern = (root / (prefix + "XXXXXX")).string();
  // mkdtemp() replaces the X's inside pattern, which then holds the real path.
  if (!::mkdtemp(pattern.data()))
    return errnoText(errno);
  return std::filesystem::path(pattern);
}

} // namespace vp::platform
