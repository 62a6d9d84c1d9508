// The pointer from XQueryPointer on the root window: root coordinates are the ones RandR gives the monitors
// and the capture gives its sources.
#include "platform/pointer.h"

#include "platform/linux/x11.h"

#include <chrono>

namespace vp::platform {
namespace {

class X11Pointer final : public Pointer {
public:
  explicit X11Pointer(std::string display) : name_(std::move(display)) {}

  std::optional<PointerPosition> position() override {
    if (!connected())
      return std::nullopt;
    Display* d = d_.get();
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    // False when the pointer is on another screen of the display: its position here means nothing.
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask))
      return std::nullopt;
    return PointerPosition{static_cast<double>(rootX), static_cast<double>(rootY)};
  }

private:
  // Without a display the connection is tried again at most once a second, not on every reading.
  bool connected() {
    if (d_)
      return true;
    auto now = std::chrono::steady_clock::now();
    if (tried_ && now - lastTry_ < std::chrono::seconds(1))
      return false;
    tried_ = true;
    lastTry_ = now;
    auto opened = openDisplay(name_);
    if (auto* d = std::get_if<DisplayPtr>(&opened))
      d_ = std::move(*d);
    return d_ != nullptr;
  }

  std::string name_;
  DisplayPtr d_;
  bool tried_ = false;
  std::chrono::steady_clock::time_point lastTry_{};
};

} // namespace

std::unique_ptr<Pointer> makePointer(std::string display) {
  return std::make_unique<X11Pointer>(std::move(display));
}

} // namespace vp::platform
