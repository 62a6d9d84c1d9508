#pragma once
// What the desktop offers for capturing: its monitors, its top-level windows with the attributes that decide
// whether a window is worth offering, and pictures of a monitor or a window as BGRA pixels. The capture
// session and the source list are written against this interface; each platform implements it once. Every
// picture shows the windows the studio keeps out of captures (platform/studio_window.h) as black.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vp::platform {

// A rectangle in desktop pixels; x, y is the top-left corner.
struct DesktopRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
};

struct MonitorInfo {
  std::int64_t handle = 0; // stable for as long as the monitor exists
  bool primary = false;
  DesktopRect bounds;
  // The system's name for the monitor; nullopt when it cannot be read.
  std::optional<std::string> name;
};

// A top-level window as the desktop describes it; the listing decides from these which ones to offer.
struct WindowInfo {
  std::int64_t handle = 0;
  bool viewable = false;   // mapped and shown
  bool hidden = false;     // minimised or hidden by the window manager
  std::string title;       // valid UTF-8, empty when the window has none
  bool transient = false;  // a dialog or helper that belongs to another window
  bool helperType = false; // a utility, toolbar, dock or desktop window
  bool ownProcess = false; // made by this program or by a process it started (its browser)
  DesktopRect bounds;      // the visible frame, decorations included
};

// BGRA pixels, top row first, rows `stride` bytes apart. The fourth byte of each pixel is not used.
struct ImageView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
};

struct OwnedImage {
  std::vector<std::uint8_t> pixels;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  ImageView view() const { return {pixels.data(), width, height, stride}; }
  // Takes a copy of `v` with its rows packed, in the storage it already has where that is large enough.
  void assign(const ImageView& v) {
    width = v.width;
    height = v.height;
    stride = static_cast<std::size_t>(v.width) * 4;
    pixels.resize(stride * static_cast<std::size_t>(v.height));
    for (int y = 0; y < v.height; ++y)
      std::memcpy(pixels.data() + stride * y, v.data + v.stride * y, stride);
  }
};

enum class GrabStatus {
  Frame,   // the view holds a new picture
  NoFrame, // nothing to show right now (for example the window is not mapped); try again later
  Gone,    // the captured window no longer exists
  Failed,  // the capture cannot go on; `error` says why
};

struct GrabResult {
  GrabStatus status = GrabStatus::NoFrame;
  std::string error;
};

// One monitor or window being captured. Used by one thread at a time; the capture thread takes it over.
class CaptureSource {
public:
  virtual ~CaptureSource() = default;
  // Prepares the grabbing on the thread that will use it; the error is a text for the user.
  virtual std::optional<std::string> setUp() = 0;
  // Takes the current picture, with the mouse cursor drawn into it when asked. The view stays valid until
  // the next grab or until the source is destroyed.
  virtual GrabResult grab(bool withCursor, ImageView& picture) = 0;
  // False once the captured window no longer exists; a monitor is always there.
  virtual bool alive() = 0;
};

// One connection to the desktop. Not shared between threads: every listing and every capture opens its own.
class CaptureConnection {
public:
  virtual ~CaptureConnection() = default;
  // Monitors in the system's enumeration order, with their names.
  virtual std::vector<MonitorInfo> monitors() = 0;
  // Top-level windows, topmost first.
  virtual std::vector<WindowInfo> windows() = 0;
  // Whole pictures for thumbnails; nullopt when the picture cannot be taken.
  virtual std::optional<OwnedImage> monitorPicture(std::int64_t handle) = 0;
  virtual std::optional<OwnedImage> windowPicture(std::int64_t handle) = 0;
  // A source for the monitor or window with this handle; the error is the system's text for the refusal.
  // The source keeps the connection's resources it needs, so the connection may be dropped afterwards.
  virtual std::variant<std::unique_ptr<CaptureSource>, std::string> openMonitor(std::int64_t handle) = 0;
  virtual std::variant<std::unique_ptr<CaptureSource>, std::string> openWindow(std::int64_t handle) = 0;
};

class CapturePlatform {
public:
  virtual ~CapturePlatform() = default;
  // A new connection, or the system's text for why there is none.
  virtual std::variant<std::unique_ptr<CaptureConnection>, std::string> connect() = 0;
};

// The platform's implementation. `display` names the desktop to use; empty means the session's own.
std::shared_ptr<CapturePlatform> makeCapturePlatform(std::string display = {});

} // namespace vp::platform
