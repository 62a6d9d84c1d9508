// The studio's windows on X11 are the client windows whose _NET_WM_PID is this program or the browser it
// started. Bringing the main one forward asks the window manager through _NET_ACTIVE_WINDOW (which also
// restores a minimised window); without a window manager the window is mapped, raised and focused directly.
// Keeping the windows out of captures puts a mark on them that the capture honours (see capture_x11.cpp):
// X has no capture protection of its own, so other programs' captures still see them. The page asks for it
// as soon as it loads, which may be before the window manager lists the window, and the projector window
// comes later: while the exclusion is on, a thread marks the studio's new windows as they appear.
#include "platform/studio_window.h"

#include "platform/linux/x11.h"
#include "platform/thread.h"

#include <X11/Xatom.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vp::platform {
namespace {

constexpr auto FORWARD_WAIT = std::chrono::milliseconds(1000);
constexpr auto FORWARD_POLL = std::chrono::milliseconds(10);
constexpr auto NEW_WINDOW_CHECK = std::chrono::milliseconds(250);

std::vector<Window> ownWindows(Display* d) {
  std::vector<Window> out;
  for (Window w : clientWindows(d))
    if (isOwnWindow(d, w))
      out.push_back(w);
  return out;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes attrs{};
  ErrorTrap trap(d);
  Status got = XGetWindowAttributes(d, w, &attrs);
  return trap.ok() && got && attrs.map_state == IsViewable;
}

// True when the input focus is on the window or inside it.
bool focused(Display* d, Window w) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  for (int depth = 0; depth < 32 && focus != None && focus != PointerRoot; ++depth) {
    if (focus == w)
      return true;
    focus = parentBelowRoot(d, focus);
  }
  return false;
}

bool hasWindowManager(Display* d) {
  auto check =
      longProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW);
  return check && !check->empty() && (*check)[0] != 0;
}

class X11StudioWindows final : public StudioWindows {
public:
  explicit X11StudioWindows(StudioWindowOptions options) : options_(std::move(options)) {}

  bool bringForward() override {
    auto opened = openDisplay(options_.display);
    auto* display = std::get_if<DisplayPtr>(&opened);
    if (!display)
      return false;
    Display* d = display->get();
    Window main = mainWindow(d);
    if (!main)
      return false;
    Window root = DefaultRootWindow(d);
    if (hasWindowManager(d)) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = main;
      event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      event.xclient.format = 32;
      // Source 2: a request on the user's behalf (a key press), which window managers do not refuse as
      // focus stealing.
      event.xclient.data.l[0] = 2;
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
      XFlush(d);
    } else {
      ErrorTrap trap(d);
      XMapRaised(d, main);
      XSync(d, False);
      XSetInputFocus(d, main, RevertToParent, CurrentTime);
      trap.ok();
    }
    const auto deadline = std::chrono::steady_clock::now() + FORWARD_WAIT;
    for (;;) {
      if (viewable(d, main) && focused(d, main))
        return true;
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(FORWARD_POLL);
    }
  }

  ~X11StudioWindows() override { stopMarking(); }

  std::optional<std::string> excludeFromCapture(bool on) override {
    auto opened = openDisplay(options_.display);
    if (auto* error = std::get_if<std::string>(&opened))
      return *error;
    stopMarking();
    markAll(std::get<DisplayPtr>(opened).get(), on);
    if (on)
      startMarking();
    return std::nullopt;
  }

private:
  // The studio's window with the main title, else its topmost one.
  Window mainWindow(Display* d) {
    std::vector<Window> windows = ownWindows(d);
    for (Window w : windows)
      if (windowTitle(d, w) == options_.mainTitle)
        return w;
    return windows.empty() ? 0 : windows.back();
  }

  // Puts the mark on every window of the studio (on), or takes it off (off).
  static void markAll(Display* d, bool on) {
    const Atom mark = XInternAtom(d, EXCLUDE_FROM_CAPTURE_PROPERTY, False);
    ErrorTrap trap(d);
    for (Window w : ownWindows(d)) {
      auto current = longProperty(d, w, mark, XA_CARDINAL);
      if (current.has_value() == on)
        continue;
      if (on) {
        long one = 1;
        XChangeProperty(d, w, mark, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&one),
                        1);
      } else {
        XDeleteProperty(d, w, mark);
      }
    }
    // A window that went away meanwhile needs no mark.
    trap.ok();
  }

  void startMarking() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    marker_ = std::thread([this] {
      nameThisThread("sem-captura");
      auto opened = openDisplay(options_.display);
      auto* display = std::get_if<DisplayPtr>(&opened);
      std::unique_lock lock(mutex_);
      while (display && !wake_.wait_for(lock, NEW_WINDOW_CHECK, [this] { return stopping_; })) {
        lock.unlock();
        markAll(display->get(), true);
        lock.lock();
      }
    });
  }

  void stopMarking() {
    std::thread marker;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      marker = std::move(marker_);
    }
    wake_.notify_all();
    if (marker.joinable())
      marker.join();
  }

  StudioWindowOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread marker_;
};

} // namespace

std::shared_ptr<StudioWindows> makeStudioWindows(StudioWindowOptions options) {
  return std::make_shared<X11StudioWindows>(std::move(options));
}

} // namespace vp::platform
