#pragma once
// The system's folder picker. pick() blocks until the user answers, so it is called off the main thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vp::platform {

class FolderPicker {
public:
  virtual ~FolderPicker() = default;
  // The chosen folder, or nullopt when the user cancelled or no picker is available.
  virtual std::optional<std::string> pick(const std::string& startFolder) = 0;
};

struct FolderPickerOptions {
  // Address of the session bus where the desktop portal lives; empty means the user's session bus.
  std::string busAddress;
  // The dialog program used when no portal answers; a name is looked up on the program path.
  std::string zenity = "zenity";
};

std::shared_ptr<FolderPicker> makeFolderPicker(FolderPickerOptions options = {});

} // namespace vp::platform
