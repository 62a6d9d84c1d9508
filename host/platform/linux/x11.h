#pragma once
// What the X11 implementations share: owned connections, Xlib's errors caught per request, window
// properties, and telling the windows of this program's own processes apart.
#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vp::platform {

// The mark (a CARDINAL property set to 1) that the studio puts on its windows to keep them out of the
// pictures its own capture takes; the capture paints marked windows black.
inline constexpr const char* EXCLUDE_FROM_CAPTURE_PROPERTY = "_VANDREL_PRADNEL_EXCLUDE_FROM_CAPTURE";

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p)
      XFree(p);
  }
};

// A connection of its own to the display `name` (empty: $DISPLAY), or the text for why there is none.
// Every thread that talks to the server opens its own.
std::variant<DisplayPtr, std::string> openDisplay(const std::string& name);

// Collects the errors of the requests made while it lives. Xlib reports protocol errors through one
// process-wide handler; ours only records the error for the thread that made the failing request, so a
// window that vanishes between two requests, or a key another client holds, is an ordinary outcome instead
// of the default handler's exit.
class ErrorTrap {
public:
  explicit ErrorTrap(Display* d);
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // True when no request failed since the trap was set or last asked.
  bool ok();

private:
  Display* d_;
};

// The 32-bit items of a property (Xlib hands them over as longs), or nullopt when it is missing.
std::optional<std::vector<unsigned long>> longProperty(Display* d, Window w, Atom property, Atom type);

// The window's title as valid UTF-8 of at most 255 characters; empty when it has none.
std::string windowTitle(Display* d, Window w);

// True when pid is this process or one it started, directly or further down (the browser of the window).
bool isOwnProcess(long pid);

// True when the window's _NET_WM_PID names one of this program's own processes.
bool isOwnWindow(Display* d, Window w);

// The client windows the window manager lists (_NET_CLIENT_LIST), or, without one, the root's children
// that are not override-redirect; bottom of the stack first.
std::vector<Window> clientWindows(Display* d);

// The window's parent, or None when it is the root, a child of the root, or gone.
Window parentBelowRoot(Display* d, Window w);

// The child of the root that holds the window: the window manager's frame, or the window itself.
Window topFrame(Display* d, Window w);

} // namespace vp::platform
