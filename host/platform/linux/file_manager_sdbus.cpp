// The file manager through org.freedesktop.FileManager1.ShowItems on the session bus; without one, the
// folder is opened with xdg-open (started from an argument vector, never through a shell).
#include "platform/file_manager.h"

#include "platform/linux/sdbus.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace vp::platform {
namespace {

// Five seconds, in the microseconds that sd_bus_call expects.
constexpr std::uint64_t BUS_TIMEOUT_USEC = 5'000'000;

std::string fileUri(const std::string& path) {
  static const char* HEX = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index into HEX.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 15];
    }
  }
  return uri;
}

// False at whichever step fails makes the caller open the folder instead.
bool showItems(const std::string& address, const std::string& path) {
  BusPtr bus = openBus(address);
  if (!bus)
    return false;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw, "org.freedesktop.FileManager1",
                                     "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                     "ShowItems") < 0)
    return false;
  BusMessagePtr call(raw);
  std::string uri = fileUri(path);
  // The signature is an array of strings, here with its count of 1 and the address, followed by a
  // separate string.
  if (sd_bus_message_append(call.get(), "ass", 1, uri.c_str(), "") < 0)
    return false;
  BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus.get(), call.get(), BUS_TIMEOUT_USEC, &error.e, &reply);
  BusMessagePtr replyOwner(reply);
  return r >= 0;
}

class LinuxFileManager final : public FileManager {
public:
  LinuxFileManager(std::shared_ptr<ProcessLauncher> launcher, FileManagerOptions options)
      : launcher_(std::move(launcher)), options_(std::move(options)) {}

  // The job holds its own copies of launcher, options and path and not this object, so the
  // detached thread may outlive the file manager.
  void reveal(const std::string& file) override {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    if (ec)
      absolute = file;
    // The bus call and the opener may take a while; the caller returns at once.
    auto job = [launcher = launcher_, options = options_, path = absolute.lexically_normal()] {
      if (showItems(options.busAddress, path.string()))
        return;
      std::filesystem::path folder = path.parent_path();
      if (folder.empty())
        folder = ".";
      auto spawned = launcher->spawn({.program = options.opener, .args = {folder.string()}});
      // Waits for the opener so that its exit status is collected. A failed start is dropped, as
      // the caller has already gone on.
      if (auto* child = std::get_if<std::unique_ptr<ChildProcess>>(&spawned))
        (*child)->wait();
    };
    try {
      std::thread(job).detach();
    } catch (const std::system_error&) {
      // Without a new thread the job runs here and the caller waits for it. std::thread was given
      // a copy, so job is still whole.
      job();
    }
  }

private:
  std::shared_ptr<ProcessLauncher> launcher_;
  FileManagerOptions options_;
};

} // namespace

std::shared_ptr<FileManager> makeFileManager(std::shared_ptr<ProcessLauncher> launcher,
                                             FileManagerOptions options) {
  return std::make_shared<LinuxFileManager>(std::move(launcher), std::move(options));
}

} // namespace vp::platform
