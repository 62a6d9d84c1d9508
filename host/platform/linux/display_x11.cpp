/*
 * Asks an X server for window titles, properties, process ids and the window tree. Xlib reports a
 * failed request later, through a callback, so queries run between building an ErrorTrap and
 * calling its ok(), with the result in one per-thread error code. openDisplay installs that
 * callback before connecting, so displays should come from it. Buffers that Xlib allocates are
 * handed to owning pointers at once and are thereby freed on early returns too.
 */
#include "platform/linux/x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vp::platform {
namespace {

// Every thread here has its own connection, so the error of a request is the calling thread's to read.
thread_local int lastXError = 0;

// Xlib's default handler ends the process on an error such as a window that has just closed; this
// one only notes the code.
int recordXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code;
  return 0;
}

// The handler is process-wide while the code it writes is per thread, so one installation serves
// all threads.
void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(recordXError); });
}

// Replaces invalid UTF-8 sequences with U+FFFD and keeps at most 255 characters.
std::string cleanTitle(const std::string& in) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < in.size() && chars < 255; ++chars) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes. A stray continuation byte such
    // as 0x80 gets 0 and is invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (valid && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not characters.
      std::uint32_t cp = c & (0x7F >> len);
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
      for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      // Indexed by sequence length. C0 80 decodes to 0, below the 0x80 required of two bytes, and
      // is rejected.
      static constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= MIN_FOR_LENGTH[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets decoding resume at the next valid character; a truncated E2 82
      // yields two replacements.
      i += 1;
    }
  }
  return out;
}

} // namespace

std::string windowTitle(Display* d, Window w) {
  {
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    ErrorTrap trap(d);
    // The length is in 32-bit units, so at most 16384 bytes arrive; cleanTitle handles a character
    // cut at the end.
    int status = XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096, False, utf8,
                                    &actualType, &format, &count, &after, &raw);
    std::unique_ptr<unsigned char, XFreeDeleter> owned(raw);
    if (trap.ok() && status == Success && actualType == utf8 && format == 8 && count > 0)
      return cleanTitle(std::string(reinterpret_cast<char*>(raw), count));
  }
  XTextProperty text{};
  ErrorTrap trap(d);
  Status got = XGetWMName(d, w, &text);
  std::unique_ptr<unsigned char, XFreeDeleter> owned(text.value);
  if (!trap.ok() || !got || !text.value || text.nitems == 0)
    return {};
  char** list = nullptr;
  int n = 0;
  std::string title;
  // A positive result counts characters that could not be converted, and the list is still usable;
  // negative values are failures.
  if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list && n > 0) {
    title = list[0];
    XFreeStringList(list);
  } else {
    title.assign(reinterpret_cast<char*>(text.value), text.nitems);
  }
  return cleanTitle(title);
}

std::variant<DisplayPtr, std::string> openDisplay(const std::string& name) {
  installErrorHandler();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    const char* shown = name.empty() ? getenv("DISPLAY") : name.c_str();
    return std::string("não deu para abrir a tela do X") + (shown ? std::string(" ") + shown : std::string());
  }
  return DisplayPtr(d);
}

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
  // Flushes out errors of earlier requests before clearing the code. Traps on one thread share it,
  // so an outer trap must be read before an inner one is built.
  XSync(d_, False);
  lastXError = 0;
}

bool ErrorTrap::ok() {
  XSync(d_, False);
  bool good = lastXError == 0;
  lastXError = 0;
  return good;
}

// nullopt means the property could not be read or is absent; an empty vector means it holds no
// items of the requested type.
std::optional<std::vector<unsigned long>> longProperty(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  ErrorTrap trap(d);
  int status =
      XGetWindowProperty(d, w, property, 0, 65536, False, type, &actualType, &format, &count, &after, &raw);
  std::unique_ptr<unsigned char, XFreeDeleter> owned(raw);
  if (!trap.ok() || status != Success || actualType == None || format != 32)
    return std::nullopt;
  // Xlib delivers format 32 items as C longs, 8 bytes each on 64-bit Linux, so a 32-bit element
  // type would misread them.
  auto* items = reinterpret_cast<unsigned long*>(raw);
  return std::vector<unsigned long>(items, items + count);
}

// Climbs from pid through its parents, so child processes count as own too. The depth limit bounds
// the walk if processes change meanwhile.
bool isOwnProcess(long pid) {
  const long self = static_cast<long>(getpid());
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == self)
      return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
      return false;
    // The process name stands in parentheses and may itself contain ')' or spaces: in "42 (a) b) S
    // 7" the last ')' leads to parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos)
      return false;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent))
      return false;
    pid = parent;
  }
  return false;
}

bool isOwnWindow(Display* d, Window w) {
  auto pid = longProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL);
  return pid && !pid->empty() && isOwnProcess(static_cast<long>((*pid)[0]));
}

std::vector<Window> clientWindows(Display* d) {
  Window root = DefaultRootWindow(d);
  std::vector<Window> out;
  if (auto list = longProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW)) {
    // Stacking order runs from bottom to top. A list that is present but empty is still the
    // answer.
    for (unsigned long w : *list)
      out.push_back(static_cast<Window>(w));
    return out;
  }
  // No window manager: the root's children are the top-level windows. Override-redirect windows (menus,
  // tooltips) are not application windows.
  Window r = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  ErrorTrap trap(d);
  Status got = XQueryTree(d, root, &r, &parent, &children, &n);
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  if (!trap.ok() || !got)
    return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs{};
    ErrorTrap each(d);
    Status ok = XGetWindowAttributes(d, children[i], &attrs);
    if (each.ok() && ok && attrs.override_redirect)
      continue;
    out.push_back(children[i]);
  }
  return out;
}

// None covers a failed query, the root itself and a window directly under the root.
Window parentBelowRoot(Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  ErrorTrap trap(d);
  Status ok = XQueryTree(d, w, &root, &parent, &children, &n);
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  if (!trap.ok() || !ok || parent == 0 || parent == root)
    return None;
  return parent;
}

// Window managers often wrap a client in frame windows; this climbs to the ancestor just below the
// root, or returns w if it has no such parent.
Window topFrame(Display* d, Window w) {
  Window current = w;
  for (int depth = 0; depth < 32; ++depth) {
    Window parent = parentBelowRoot(d, current);
    if (parent == None)
      return current;
    current = parent;
  }
  return current;
}

} // namespace vp::platform
