// The installer here is a program file: written into a fresh 0700 folder under the temporary folder, made
// executable by its owner only, and started in a session of its own with the passive flag.
#include "platform/update_installer.h"

#include "platform/linux/posix.h"
#include "platform/linux/spawn_posix.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vp::platform {

const char* const PASSIVE_INSTALL_FLAG = "--passive";

std::optional<std::string> startInstaller(std::span<const std::uint8_t> package) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec)
    base = "/tmp";
  std::string pattern = (base / "vandrel-pradnel-atualizacao-XXXXXX").string();
  std::vector<char> folder(pattern.begin(), pattern.end());
  folder.push_back('\0');
  if (::mkdtemp(folder.data()) == nullptr)
    return errnoText(errno);
  std::string file = std::string(folder.data()) + "/instalador";

  {
    // O_EXCL in a folder of our own: nobody can have put or linked a file there first.
    OwnedFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (!out)
      return errnoText(errno);
    std::size_t done = 0;
    while (done < package.size()) {
      ssize_t n = ::write(out.get(), package.data() + done, package.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return errnoText(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(out.get()) != 0)
      return errnoText(errno);
  }

  // A child another thread starts at this moment holds the write descriptor until its own exec, and the
  // file cannot be run while anyone has it open for writing: such a start is tried again shortly.
  // No forker: the installer must outlive the host it replaces.
  auto started = spawnChild(ProcessSpec{.program = file, .args = {PASSIVE_INSTALL_FLAG}}, nullptr, nullptr);
  for (int attempt = 0; attempt < 10 && std::holds_alternative<std::string>(started) &&
                        std::get<std::string>(started) == errnoText(ETXTBSY);
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = spawnChild(ProcessSpec{.program = file, .args = {PASSIVE_INSTALL_FLAG}}, nullptr, nullptr);
  }
  if (auto* error = std::get_if<std::string>(&started))
    return *error;
  // The handle goes; the installer runs on in its own session and is the system's to collect once the host
  // has ended.
  return std::nullopt;
}

} // namespace vp::platform
