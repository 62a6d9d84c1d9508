/*
 * Starts a private X server as a child process, then draws and arranges test windows on it over an
 * Xlib connection. Xvfb has to come up first, because Desktop connects to the display name that
 * the server reports through a pipe. Desktop remembers the windows and monitors it makes, so that
 * one call can remove them again. Its changes end in sync(), which lets another client of the same
 * server see them as soon as the method returns. The free functions at the end give the expected
 * colours and decode thumbnails for comparison.
 */
#include "desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vp::test {

// display_ is filled in only after a whole line has arrived from the server, so a failed pipe,
// fork or exec, or the 20-second limit, leaves it empty. The strings for the command line are
// built before fork(), which leaves the child nothing but system calls to make.
Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0)
    return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const std::string fd = std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    // The server gets SIGTERM when its parent dies, so a crashed test run leaves no Xvfb behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // -noreset keeps the server (and its atoms) alive between clients.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy of the write end closed, the child holds the last one. If exec fails,
  // the pipe closes, poll() wakes, read() returns 0 and the wait ends at once instead of after 20
  // seconds.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0)
      continue;
    char c = 0;
    if (read(fds[0], &c, 1) != 1)
      break;
    // The server writes its number and a newline: "7\n" becomes ":7". Digits without the newline
    // are not taken as a display.
    if (c == '\n') {
      display_ = ":" + number;
      break;
    }
    number += c;
  }
  close(fds[0]);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting reaps the child and holds the destructor until the server has really gone.
    waitpid(pid_, nullptr, 0);
  }
}

namespace {
// WM_NAME holds ISO Latin-1 text.
std::string latin1(const std::string& utf8) {
  // Two-byte sequences become one byte: "ç" is C3 A7, and (3 << 6) | 0x27 gives E7. Only code
  // points up to U+00FF fit; bytes outside a two-byte sequence are copied as they are.
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

unsigned long pixelOf(Rgb c) {
  // Packs the colour as 0xRRGGBB, the pixel layout of the 24-bit screen started above: {200, 30,
  // 60} becomes 0xC81E3C.
  return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | c.b;
}
} // namespace

Desktop::Desktop(const std::string& display) {
  d_ = XOpenDisplay(display.c_str());
  if (!d_)
    throw std::runtime_error("no X display " + display);
}

Desktop::~Desktop() {
  // Both calls still send requests, so they must come before the connection closes.
  destroyAll();
  clearMonitors();
  XCloseDisplay(d_);
}

// Builds the window completely before mapping it, so that a client that finds it mapped also finds
// its title, type, state and pid. The border is 0 wide, which makes the given size the whole size.
XWin Desktop::make(const WindowSpec& spec) {
  XSetWindowAttributes attrs{};
  attrs.background_pixel = pixelOf(spec.colour);
  attrs.override_redirect = spec.overrideRedirect;
  Window w = XCreateWindow(d_, DefaultRootWindow(d_), spec.x, spec.y, spec.w, spec.h, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
  if (spec.quadrants) {
    // The right and lower quadrants take the odd pixel: a width of 321 splits into 160 and 161,
    // leaving no gap. In the loop, i % 2 is the column and i / 2 the row.
    const int hw = spec.w / 2, hh = spec.h / 2;
    const int xs[4] = {0, hw, 0, hw}, ys[4] = {0, 0, hh, hh};
    for (int i = 0; i < 4; ++i) {
      XSetWindowAttributes child{};
      child.background_pixel = pixelOf((*spec.quadrants)[i]);
      XCreateWindow(d_, w, xs[i], ys[i], i % 2 ? spec.w - hw : hw, i / 2 ? spec.h - hh : hh, 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &child);
    }
    // The children are mapped while their parent is still hidden, so they appear together with it.
    XMapSubwindows(d_, w);
  }
  if (!spec.title.empty()) {
    if (spec.utf8Title)
      XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(spec.title.data()),
                      static_cast<int>(spec.title.size()));
    else
      XStoreName(d_, w, latin1(spec.title).c_str());
  }
  if (spec.transientFor)
    XSetTransientForHint(d_, w, spec.transientFor);
  if (!spec.type.empty()) {
    // Xlib takes format 32 properties as an array of long, whatever the size of long; Atom and the
    // long pid below fit that layout.
    Atom t = XInternAtom(d_, spec.type.c_str(), False);
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&t), 1);
  }
  if (!spec.state.empty()) {
    std::vector<Atom> atoms;
    for (const auto& s : spec.state)
      atoms.push_back(XInternAtom(d_, s.c_str(), False));
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  }
  if (spec.pid) {
    long pid = *spec.pid;
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  if (spec.map)
    XMapWindow(d_, w);
  windows_.push_back(w);
  sync();
  return w;
}

void Desktop::destroy(XWin w) {
  XDestroyWindow(d_, w);
  // Forgetting the id keeps destroyAll() from destroying the window twice, which the server would
  // answer with a BadWindow error.
  windows_.erase(std::remove(windows_.begin(), windows_.end(), w), windows_.end());
  sync();
}

void Desktop::resize(XWin w, int width, int height) {
  XResizeWindow(d_, w, width, height);
  sync();
}

void Desktop::paint(XWin w, Rgb colour) {
  // A new background changes nothing on screen by itself; clearing the window is what paints it.
  // Child windows keep their own colours.
  XSetWindowBackground(d_, w, pixelOf(colour));
  XClearWindow(d_, w);
  sync();
}

void Desktop::destroyAll() {
  for (XWin w : windows_)
    XDestroyWindow(d_, w);
  windows_.clear();
  sync();
}

void Desktop::setMonitors(const std::vector<std::array<int, 4>>& monitors) {
  clearMonitors();
  Window root = DefaultRootWindow(d_);
  // The resources may be null or list no output; the first monitor is then made without one, like
  // the others.
  XRRScreenResources* res = XRRGetScreenResources(d_, root);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    // The first monitor takes over the screen's output, so the automatic monitor of that output goes away.
    int outputs = i == 0 && res && res->noutput > 0 ? 1 : 0;
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, outputs);
    std::string name = "VP-TESTE-" + std::to_string(i + 1);
    m->name = XInternAtom(d_, name.c_str(), False);
    m->primary = i == 0;
    m->automatic = False;
    m->x = monitors[i][0];
    m->y = monitors[i][1];
    m->width = monitors[i][2];
    m->height = monitors[i][3];
    // The physical size in millimetres is derived from the pixels: 1280 wide gives 320.
    m->mwidth = monitors[i][2] / 4;
    m->mheight = monitors[i][3] / 4;
    if (outputs)
      m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d_, root, m);
    monitors_.push_back(m->name);
    XRRFreeMonitors(m);
  }
  if (res)
    XRRFreeScreenResources(res);
  sync();
}

void Desktop::clearMonitors() {
  for (unsigned long a : monitors_)
    XRRDeleteMonitor(d_, DefaultRootWindow(d_), a);
  // Emptying the list makes a second call harmless, as happens when setMonitors() or the
  // destructor follows an explicit clear.
  monitors_.clear();
  sync();
}

// Returns the name atoms of the active monitors in the server's order; the tests build
// "screen:<number>" ids from them.
std::vector<std::int64_t> Desktop::monitorHandles() {
  std::vector<std::int64_t> out;
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d_, DefaultRootWindow(d_), True, &n);
  for (int i = 0; i < n; ++i)
    out.push_back(static_cast<std::int64_t>(list[i].name));
  if (list)
    XRRFreeMonitors(list);
  return out;
}

void Desktop::setStackingList(const std::vector<XWin>& bottomFirst) {
  // The ids are copied to long for the format 32 property. An empty list leaves an empty property
  // on the root window, which differs from having none, as after clearStackingList().
  std::vector<long> ids(bottomFirst.begin(), bottomFirst.end());
  XChangeProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                  static_cast<int>(ids.size()));
  sync();
}

void Desktop::clearStackingList() {
  XDeleteProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_CLIENT_LIST_STACKING", False));
  sync();
}

void Desktop::setFrameExtents(XWin w, long left, long right, long top, long bottom) {
  long v[4] = {left, right, top, bottom};
  XChangeProperty(d_, w, XInternAtom(d_, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(v), 4);
  sync();
}

void Desktop::warpPointer(int x, int y) {
  // With no source window the move is unconditional, and with the root as destination x and y are
  // absolute screen coordinates.
  XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
  sync();
}

void Desktop::sync() {
  // Waits until the server has handled the requests sent so far; False keeps queued events.
  XSync(d_, False);
}

// Luma spans 0 to 255 and chroma is centred on 128. {0, 200, 0} gives y = 0.7152 × 200 = 143.0, u
// = 128 - 77.1 = 50.9 and v = 128 - 90.8 = 37.2. The results are neither rounded nor clamped, so
// comparisons need a tolerance.
Yuv bt709Full(Rgb c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double u = (b - y) / 1.8556, v = (r - y) / 1.5748;
  return {255 * y, 128 + 255 * u, 128 + 255 * v};
}

namespace {
// Collects 6 bits per character and emits a byte once 8 are there: "TW" is 19 and 22, so value is
// 1238 with 12 bits, and 1238 >> 4 is 77, "M". The first character outside the alphabet, the "="
// padding included, ends the decoding.
std::vector<std::uint8_t> fromBase64(const std::string& s) {
  std::vector<std::uint8_t> out;
  int bits = 0, value = 0;
  for (char c : s) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (d < 0)
      break;
    // The mask keeps 24 bits, more than the pending ones, so the next shift by 6 cannot overflow
    // an int.
    value = ((value << 6) | d) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t((value >> bits) & 0xFF));
    }
  }
  return out;
}
} // namespace

Decoded decodeThumb(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  Decoded d;
  if (url.rfind(prefix, 0) != 0)
    return d;
  auto jpeg = fromBase64(url.substr(prefix.size()));
  tjhandle h = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling, &colorspace) ==
      0) {
    // Three bytes per pixel without row padding (pitch 0 below), the layout Decoded::at() reads.
    d.rgb.resize(std::size_t(d.width) * d.height * 3);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0)
      d.width = 0;
  } else {
    // Width 0 is the sign of failure; the other members may still hold values from the header.
    d.width = 0;
  }
  tjDestroy(h);
  return d;
}

} // namespace vp::test
