#pragma once
// Temporary folders, stand-in environments and small file helpers for the settings suites.
#include "platform/environment.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace vp::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// An environment made of the given variables and host name, nothing from the real process.
platform::Environment fakeEnvironment(std::map<std::string, std::string> variables,
                                      std::optional<std::string> hostName = std::nullopt);

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& text);

// While alive, no file of this process can grow beyond `bytes` (writes past it fail with EFBIG): a real
// failing write, also for root, who is not stopped by access rights.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();

private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

} // namespace vp::test
