#pragma once
// A private X server for the capture tests and the windows they capture: Xvfb on a free display number,
// and windows painted in known colours by the server itself (background pixels), so that nothing has to
// answer expose events.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace vp::test {

// An X window id; kept apart from Xlib.h, whose macros clash with GoogleTest.
using XWin = unsigned long;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

class Xvfb {
public:
  // Starts Xvfb with one screen of the given size; display() is empty when it could not start.
  Xvfb(int width, int height);
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();
  const std::string& display() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

struct WindowSpec {
  std::string title; // empty: no title at all
  int x = 0, y = 0, w = 200, h = 150;
  Rgb colour{255, 255, 255};
  std::optional<std::array<Rgb, 4>> quadrants; // top-left, top-right, bottom-left, bottom-right
  bool map = true;
  bool utf8Title = false; // _NET_WM_NAME instead of WM_NAME
  XWin transientFor = 0;
  std::string type;               // e.g. "_NET_WM_WINDOW_TYPE_UTILITY"
  std::vector<std::string> state; // e.g. "_NET_WM_STATE_HIDDEN"
  std::optional<long> pid;        // _NET_WM_PID
  bool overrideRedirect = false;
};

class Desktop {
public:
  explicit Desktop(const std::string& display);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  _XDisplay* display() const { return d_; }
  XWin make(const WindowSpec& spec);
  void destroy(XWin w);
  void resize(XWin w, int width, int height);
  // Fills a window (without quadrants) with one colour.
  void paint(XWin w, Rgb colour);
  void destroyAll();
  // Replaces the monitors with these rectangles (x, y, w, h); the first one is primary. They last as long
  // as this connection.
  void setMonitors(const std::vector<std::array<int, 4>>& monitors);
  void clearMonitors();
  std::vector<std::int64_t> monitorHandles();
  void setStackingList(const std::vector<XWin>& bottomFirst);
  void clearStackingList();
  void setFrameExtents(XWin w, long left, long right, long top, long bottom);
  void warpPointer(int x, int y);
  void sync();

private:
  _XDisplay* d_ = nullptr;
  std::vector<XWin> windows_;
  std::vector<unsigned long> monitors_; // atoms naming the monitors set here
};

// Expected NV12 bytes of an RGB colour: BT.709, full range.
struct Yuv {
  double y, u, v;
};
Yuv bt709Full(Rgb c);

// A thumbnail data URL decoded to RGB; width 0 when it is not a JPEG data URL.
struct Decoded {
  int width = 0, height = 0, subsampling = -1;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (std::size_t(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};
Decoded decodeThumb(const std::string& url);

} // namespace vp::test
