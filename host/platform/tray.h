#pragma once
// The studio's icon in the desktop's tray, with a tooltip that says what it is doing.
#include <memory>
#include <string>
#include <variant>

namespace vp::platform {

class TrayIcon {
public:
  virtual ~TrayIcon() = default;
  // Replaces the tooltip; failures are ignored (the icon keeps the old one).
  virtual void setTooltip(const std::string& text) = 0;
};

struct TrayOptions {
  // Finds the icon again among the desktop's icons.
  std::string id;
  std::string tooltip;
  // The message bus of the desktop's tray; empty means the user's session bus.
  std::string busAddress;
};

// Creates the icon; the error is the system's text for why there is none.
std::variant<std::unique_ptr<TrayIcon>, std::string> makeTrayIcon(TrayOptions options);

} // namespace vp::platform
