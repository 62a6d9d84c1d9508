/*
 * Opens its own connection to the display and returns the minimum size of the first direct child
 * of the root that is viewable, has the given width and states such a size, or nullopt.
 */
#include "window_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace vp::test {

std::optional<std::pair<int, int>> minimumSizeOfWindow(const std::string& display, int width) {
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(display.c_str()), XCloseDisplay);
  if (!d)
    return std::nullopt;
  Window root = DefaultRootWindow(d.get()), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d.get(), root, &root, &parent, &children, &count))
    return std::nullopt;
  // Xlib allocates the list and the caller frees it, on each return below.
  std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d.get(), children[i], &a) || a.map_state != IsViewable || a.width != width)
      continue;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d.get(), children[i], &hints, &supplied) && (hints.flags & PMinSize))
      return std::pair{hints.min_width, hints.min_height};
  }
  return std::nullopt;
}

} // namespace vp::test
