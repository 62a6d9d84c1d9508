#pragma once
// Showing a finished file to the user in the desktop's file manager.
#include "platform/process.h"

#include <memory>
#include <string>

namespace vp::platform {

class FileManager {
public:
  virtual ~FileManager() = default;
  // Opens the file's folder with the file selected, or at least the folder. Returns at once; failures are
  // ignored because the user simply sees nothing open.
  virtual void reveal(const std::string& file) = 0;
};

struct FileManagerOptions {
  // The message bus to ask for the file manager; empty means the user's session bus.
  std::string busAddress;
  // The program that opens a folder when no file manager answers on the bus.
  std::string opener = "xdg-open";
};

std::shared_ptr<FileManager> makeFileManager(std::shared_ptr<ProcessLauncher> launcher,
                                             FileManagerOptions options = {});

} // namespace vp::platform
