// Capture on X11: monitors from RandR, windows from the window manager's stacking list (or the root's
// children when no window manager runs), pixels through MIT-SHM, windows read from their Composite pixmap
// so that covered or off-screen parts come out too, and the cursor image from XFixes.
#include "platform/capture.h"

#include "platform/linux/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vp::platform {
namespace {

// Property and type names turned into atoms once per connection, so that describing a window does
// not ask for them again. Passing False creates a missing atom, so a name no program has used yet
// still gets a valid number that simply matches nothing.
struct Atoms {
  explicit Atoms(Display* d)
      : wmState(XInternAtom(d, "_NET_WM_STATE", False)),
        stateHidden(XInternAtom(d, "_NET_WM_STATE_HIDDEN", False)),
        icccmState(XInternAtom(d, "WM_STATE", False)),
        windowType(XInternAtom(d, "_NET_WM_WINDOW_TYPE", False)),
        typeUtility(XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False)),
        typeToolbar(XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLBAR", False)),
        typeDock(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False)),
        typeDesktop(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False)),
        frameExtents(XInternAtom(d, "_NET_FRAME_EXTENTS", False)) {}
  Atom wmState, stateHidden, icccmState, windowType, typeUtility, typeToolbar, typeDock, typeDesktop,
      frameExtents;
};

// Images read from a pixmap carry no colour masks; the drawable's visual has them.
bool pixelsAreBgra(const XImage* img, const Visual* visual) {
  // The visual is consulted only when all three masks are zero; masks the image brings itself take
  // precedence.
  unsigned long red = img->red_mask, green = img->green_mask, blue = img->blue_mask;
  if (!red && !green && !blue && visual) {
    red = visual->red_mask;
    green = visual->green_mask;
    blue = visual->blue_mask;
  }
  // With the low byte first, a red mask of 0xFF0000 puts the bytes in memory as blue, green, red
  // and one spare. The cursor drawing and the black fill count on these four bytes per pixel.
  return img->bits_per_pixel == 32 && red == 0xFF0000 && green == 0xFF00 && blue == 0xFF &&
         img->byte_order == LSBFirst;
}

// Draws the current cursor image (premultiplied ARGB) over a BGRA picture whose top-left corner sits at
// (originX, originY) on the desktop.
void drawCursor(Display* d, std::uint8_t* pixels, int width, int height, std::size_t stride, int originX,
                int originY) {
  std::unique_ptr<XFixesCursorImage, XFreeDeleter> cursor(XFixesGetCursorImage(d));
  if (!cursor)
    return;
  // The cursor's position is that of its hotspot, so the hotspot offset comes off first. With x =
  // 500, xhot = 4 and originX = 400 the image starts at column 96. It can be negative near an
  // edge, which is why each row and column is checked below.
  const int left = cursor->x - cursor->xhot - originX;
  const int top = cursor->y - cursor->yhot - originY;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= height)
      continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= width)
        continue;
      // XFixes delivers each pixel in an unsigned long, which has 64 bits on 64-bit Linux; the
      // colour is in the low 32, so the array is indexed by element and then narrowed.
      auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      const std::uint32_t a = argb >> 24;
      if (a == 0)
        continue;
      std::uint8_t* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      const std::uint32_t src[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};
      // The source is already multiplied by its alpha, so only the picture's share is scaled; 127
      // makes the division round to nearest. With a = 128, source 128 and picture 200 the result
      // is 128 + (200 * 127 + 127) / 255 = 228. The cap at 255 catches sources brighter than their
      // alpha allows.
      for (int k = 0; k < 3; ++k)
        p[k] =
            static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src[k] + (p[k] * (255 - a) + 127) / 255));
    }
  }
}

// One picture buffer for repeated grabs: shared memory with the server when it offers it, else ordinary
// GetImage replies.
class ImageBuffer {
public:
  ImageBuffer() = default;
  // The image and the shared segment have one owner, whose destructor gives both back; a copy
  // would release them twice.
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;
  ~ImageBuffer() { release(); }

  // Has to come before the first read(), which takes the display from here. The wish for shared
  // memory can be dropped later, when the server refuses to attach.
  void useShm(Display* d, bool on) {
    d_ = d;
    shmWanted_ = on;
  }

  // Reads a w × h rectangle of the drawable at (x, y). On failure the error text says why.
  GrabResult read(Drawable drawable, Visual* visual, int depth, int x, int y, int w, int h) {
    // Only a failed set-up falls through to XGetImage. When the grab itself fails, the segment is
    // kept for the next try and the caller gets NoFrame.
    if (shmWanted_ && ensureShm(visual, depth, w, h)) {
      ErrorTrap trap(d_);
      Bool got = XShmGetImage(d_, drawable, image_, x, y, AllPlanes);
      if (trap.ok() && got)
        return checkFormat(visual);
      return {GrabStatus::NoFrame, {}};
    }
    // XGetImage allocates a new image for each reply, so the previous one has to go first.
    release();
    ErrorTrap trap(d_);
    image_ =
        XGetImage(d_, drawable, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!trap.ok() || !image_) {
      release();
      return {GrabStatus::NoFrame, {}};
    }
    return checkFormat(visual);
  }

  // pixels() and view() need a preceding read() that returned Frame, since image_ is null before
  // that. What they return is valid until the next read() or the end of the buffer.
  std::uint8_t* pixels() { return reinterpret_cast<std::uint8_t*>(image_->data); }
  ImageView view() const {
    return {reinterpret_cast<const std::uint8_t*>(image_->data), image_->width, image_->height,
            static_cast<std::size_t>(image_->bytes_per_line)};
  }

private:
  GrabResult checkFormat(const Visual* visual) {
    // Failed, unlike NoFrame, carries a text: the format depends on the drawable's visual, not on
    // a passing state of the window.
    if (!pixelsAreBgra(image_, visual))
      return {GrabStatus::Failed, "formato de pixel não suportado pela captura"};
    return {GrabStatus::Frame, {}};
  }

  bool ensureShm(Visual* visual, int depth, int w, int h) {
    // Repeated grabs of the same size and depth reuse the segment, which saves creating and
    // attaching one per picture. Any change builds a new one.
    if (shmImage_ && image_ && image_->width == w && image_->height == h && image_->depth == depth)
      return true;
    release();
    image_ = XShmCreateImage(d_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment_,
                             static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!image_)
      return false;
    std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(h);
    segment_.shmid = shmget(IPC_PRIVATE, std::max<std::size_t>(bytes, 1), IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      // At this point shmaddr is still null, so release() only destroys the image header.
      release();
      return false;
    }
    segment_.shmaddr = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(segment_.shmid, IPC_RMID, nullptr);
      // shmat reports failure as -1, not null. It is cleared so that release() does not try to
      // unmap it.
      segment_.shmaddr = nullptr;
      release();
      return false;
    }
    image_->data = segment_.shmaddr;
    segment_.readOnly = False;
    // A refused attach arrives as an X error, not only as a return value, so both are looked at.
    ErrorTrap trap(d_);
    Bool attached = XShmAttach(d_, &segment_);
    bool good = trap.ok() && attached;
    // Marked for removal now, so the segment goes away with the last user even if this process dies.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (!good) {
      // A server that cannot reach our memory (another machine) gets plain GetImage from now on.
      shmWanted_ = false;
      release();
      return false;
    }
    shmImage_ = true;
    return true;
  }

  void release() {
    if (!image_)
      return;
    if (shmImage_) {
      // The server lets go first and XSync waits until it has; only then is the memory unmapped
      // here. The data pointer is cleared because the pixels belong to the segment and not to the
      // image.
      XShmDetach(d_, &segment_);
      XSync(d_, False);
      image_->data = nullptr;
      XDestroyImage(image_);
      shmdt(segment_.shmaddr);
    } else {
      // An image that never became shared but has an address comes from an attach that failed: the
      // mapping is undone here, with nothing to detach at the server. A plain XGetImage picture
      // has no address, and XDestroyImage frees its pixels too.
      if (segment_.shmaddr) {
        shmdt(segment_.shmaddr);
        image_->data = nullptr;
      }
      XDestroyImage(image_);
    }
    image_ = nullptr;
    shmImage_ = false;
    segment_ = {};
  }

  Display* d_ = nullptr;
  bool shmWanted_ = false;
  bool shmImage_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
};

// Tells only that the extension exists. Whether the server can reach this process's memory shows
// when ensureShm attaches the first segment.
bool hasShm(Display* d) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  return XShmQueryVersion(d, &major, &minor, &pixmaps);
}

bool hasFixes(Display* d) {
  int event = 0, error = 0;
  return XFixesQueryExtension(d, &event, &error);
}

bool hasComposite(Display* d) {
  int event = 0, error = 0;
  if (!XCompositeQueryExtension(d, &event, &error))
    return false;
  // XCompositeNameWindowPixmap, which WindowPixmap relies on, came with version 0.2 of the
  // extension. The values set here are overwritten with the server's answer.
  int major = 0, minor = 2;
  XCompositeQueryVersion(d, &major, &minor);
  return major > 0 || minor >= 2;
}

// An empty result means that the monitor is not in the list now. grab() turns it into NoFrame,
// monitorPicture() into no picture and openMonitor() into an error text.
std::optional<MonitorInfo> findMonitor(Display* d, std::int64_t handle, std::vector<MonitorInfo> all) {
  (void)d;
  for (const auto& m : all)
    if (m.handle == handle)
      return m;
  return std::nullopt;
}

// The names cost a request each, so only the listing asks for them.
std::vector<MonitorInfo> readMonitors(Display* d, bool withNames = false) {
  std::vector<MonitorInfo> out;
  Window root = DefaultRootWindow(d);
  int event = 0, error = 0;
  if (XRRQueryExtension(d, &event, &error)) {
    int n = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; list && i < n; ++i) {
      // The handle is the atom of the monitor's name. Atoms are the same for all clients of a
      // server, so a handle listed on one connection also works on the separate connection of a
      // source.
      MonitorInfo m{static_cast<std::int64_t>(list[i].name),
                    list[i].primary != 0,
                    {list[i].x, list[i].y, list[i].width, list[i].height},
                    std::nullopt};
      if (withNames) {
        std::unique_ptr<char, XFreeDeleter> name(XGetAtomName(d, list[i].name));
        if (name)
          m.name = std::string(name.get());
      }
      out.push_back(std::move(m));
    }
    if (list)
      XRRFreeMonitors(list);
  }
  // With no primary output set, X treats the first monitor as the main one.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const MonitorInfo& m) { return m.primary; }))
    out.front().primary = true;
  if (out.empty()) {
    // Without RandR the one screen is the one monitor; the root window names it.
    Screen* s = DefaultScreenOfDisplay(d);
    out.push_back(
        {static_cast<std::int64_t>(root), true, {0, 0, WidthOfScreen(s), HeightOfScreen(s)}, std::nullopt});
  }
  return out;
}

// The windows marked to stay out of captures, painted black in the pictures. Which windows carry the mark is
// looked up again every quarter of a second; where they are and what covers them, for every picture.
class CaptureMask {
public:
  explicit CaptureMask(Display* d) : d_(d), mark_(XInternAtom(d, EXCLUDE_FROM_CAPTURE_PROPERTY, False)) {}

  // A missing or empty property and a first value of 0 all mean that the window is not marked.
  bool marked(Window client) {
    auto value = longProperty(d_, client, mark_, XA_CARDINAL);
    return value && !value->empty() && (*value)[0] != 0;
  }

  // Paints the visible parts of the marked windows black in a picture whose top-left corner sits at
  // (originX, originY) on the desktop. Windows above a marked one stay as they are.
  void paint(std::uint8_t* pixels, int width, int height, std::size_t stride, int originX, int originY) {
    // Without marked windows the cost ends here, before the window tree is asked for.
    refreshIfDue();
    if (frames_.empty())
      return;
    Window root = DefaultRootWindow(d_), r = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    ErrorTrap trap(d_);
    Status got = XQueryTree(d_, root, &r, &parent, &children, &n);
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    if (!got)
      return;
    // Children of the root run from the bottom of the stack to the top.
    std::vector<DesktopRect> covers;
    // Walks from the top of the stack down, so covers already holds everything above the window at
    // hand when its visible parts are worked out.
    for (unsigned int i = n; i-- > 0;) {
      XWindowAttributes attrs{};
      // A window that is unmapped or gone neither hides anything nor needs painting.
      if (!XGetWindowAttributes(d_, children[i], &attrs) || attrs.map_state != IsViewable)
        continue;
      // The position is that of the border's outer corner, while width and height leave the border
      // out, so it is added on both sides.
      DesktopRect rect{attrs.x, attrs.y, attrs.width + 2 * attrs.border_width,
                       attrs.height + 2 * attrs.border_width};
      if (std::find(frames_.begin(), frames_.end(), children[i]) != frames_.end()) {
        std::vector<DesktopRect> visible{rect};
        // Each cover is cut out of what the earlier ones left over. A marked window that is wholly
        // covered ends with no rectangles, and the windows above it keep their pixels.
        for (const DesktopRect& c : covers)
          visible = subtract(visible, c);
        for (const DesktopRect& v : visible)
          fillBlack(pixels, width, height, stride, {v.x - originX, v.y - originY, v.w, v.h});
      }
      // Added only after the window's own turn, or it would count as its own cover and nothing
      // would be painted.
      covers.push_back(rect);
    }
    // Windows can vanish during the walk. Such errors are taken in by the trap and the result is
    // left unused, because the remaining windows are still painted.
    trap.ok();
  }

  static void fillBlack(std::uint8_t* pixels, int width, int height, std::size_t stride, DesktopRect r) {
    const std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(r.x + r.w, width);
    const std::int64_t y1 = std::min<std::int64_t>(r.y + r.h, height);
    for (std::int64_t y = y0; y < y1; ++y)
      std::memset(pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4, 0,
                  static_cast<std::size_t>(x1 - x0) * 4);
  }

  static constexpr auto REFRESH_INTERVAL = std::chrono::milliseconds(250);

private:
  void refreshIfDue() {
    auto now = std::chrono::steady_clock::now();
    // refreshed_ starts at the clock's zero point, so the first picture already looks the marks
    // up. After that a newly set mark can take up to 250 ms to show in the pictures.
    if (now - refreshed_ < REFRESH_INTERVAL)
      return;
    refreshed_ = now;
    frames_.clear();
    for (Window client : clientWindows(d_))
      if (marked(client))
        frames_.push_back(topFrame(d_, client));
  }

  // The parts of the rectangles that lie outside c.
  static std::vector<DesktopRect> subtract(const std::vector<DesktopRect>& from, const DesktopRect& c) {
    std::vector<DesktopRect> out;
    for (const DesktopRect& r : from) {
      // The overlap of the two rectangles runs from (x0, y0) to (x1, y1), with the far edges
      // excluded. Rectangles that merely touch do not overlap and stay whole.
      const std::int64_t x0 = std::max(r.x, c.x), y0 = std::max(r.y, c.y);
      const std::int64_t x1 = std::min(r.x + r.w, c.x + c.w), y1 = std::min(r.y + r.h, c.y + c.h);
      if (x1 <= x0 || y1 <= y0) {
        out.push_back(r);
        continue;
      }
      // Up to four pieces remain: full-width strips above and below, then left and right pieces
      // only as tall as the overlap, so no two pieces share a pixel. Cutting (20, 30, 40 × 50) out
      // of (0, 0, 100 × 100) leaves 100 × 30 above, 100 × 20 below, 20 × 50 on the left and 40 ×
      // 50 on the right. Full cover leaves none.
      if (y0 > r.y)
        out.push_back({r.x, r.y, r.w, y0 - r.y});
      if (r.y + r.h > y1)
        out.push_back({r.x, y1, r.w, r.y + r.h - y1});
      if (x0 > r.x)
        out.push_back({r.x, y0, x0 - r.x, y1 - y0});
      if (r.x + r.w > x1)
        out.push_back({x1, y0, r.x + r.w - x1, y1 - y0});
    }
    return out;
  }

  Display* d_;
  Atom mark_;
  std::vector<Window> frames_;
  std::chrono::steady_clock::time_point refreshed_{};
};

// Reads a rectangle of the root window, clipped to the screen.
GrabResult readRootRect(Display* d, ImageBuffer& buffer, DesktopRect r) {
  Screen* s = DefaultScreenOfDisplay(d);
  // X refuses to read outside the root window, so the rectangle is cut to the screen: x = 1800 and
  // w = 400 on a screen 1920 wide reads 120 columns. Callers have to allow for the moved corner
  // when x or y was negative.
  std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
  std::int64_t x1 = std::min<std::int64_t>(r.x + r.w, WidthOfScreen(s));
  std::int64_t y1 = std::min<std::int64_t>(r.y + r.h, HeightOfScreen(s));
  if (x1 <= x0 || y1 <= y0)
    return {GrabStatus::NoFrame, {}};
  return buffer.read(DefaultRootWindow(d), DefaultVisualOfScreen(s), DefaultDepthOfScreen(s),
                     static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                     static_cast<int>(y1 - y0));
}

// The view points into an ImageBuffer that is a local of the caller and is released on return, so
// the picture has to leave in an object of its own.
OwnedImage copyOut(const ImageView& v) {
  OwnedImage out;
  out.assign(v);
  return out;
}

// A window's picture comes from its Composite pixmap: redirecting it (automatic, so it still shows on the
// screen) gives it storage of its own, readable whole even when covered or partly off the screen.
class WindowPixmap {
public:
  WindowPixmap(Display* d, Window frame, bool composite) : d_(d), frame_(frame), composite_(composite) {
    if (composite_) {
      ErrorTrap trap(d_);
      XCompositeRedirectWindow(d_, frame_, CompositeRedirectAutomatic);
      // Refused when the window is already redirected by someone else; its pixmap is there all the same.
      redirected_ = trap.ok();
    }
  }
  WindowPixmap(const WindowPixmap&) = delete;
  WindowPixmap& operator=(const WindowPixmap&) = delete;
  ~WindowPixmap() {
    // The pixmap's name is given up first. The redirection is undone only when this object made
    // it, so one set up by another client is not touched.
    dropPixmap();
    if (redirected_) {
      ErrorTrap trap(d_);
      XCompositeUnredirectWindow(d_, frame_, CompositeRedirectAutomatic);
      trap.ok();
    }
  }

  // Reads the whole window (border included) into the buffer.
  GrabResult read(ImageBuffer& buffer, const XWindowAttributes& attrs) {
    // The Composite pixmap includes the border, so its size is larger than the window's width and
    // height when there is one.
    const int w = attrs.width + 2 * attrs.border_width;
    const int h = attrs.height + 2 * attrs.border_width;
    if (composite_) {
      // A resized window gets a new pixmap, while the old name goes on showing the old contents.
      // The name is therefore kept only while the size stays the same.
      if (!pixmap_ || w != width_ || h != height_) {
        dropPixmap();
        ErrorTrap trap(d_);
        Pixmap p = XCompositeNameWindowPixmap(d_, frame_);
        // pixmap_ is still 0 here, so the next read asks for a name again.
        if (!trap.ok() || !p)
          return {GrabStatus::NoFrame, {}};
        pixmap_ = p;
        width_ = w;
        height_ = h;
      }
      return buffer.read(pixmap_, attrs.visual, attrs.depth, 0, 0, w, h);
    }
    // Without Composite only the part of the window that lies on the screen can be read.
    return buffer.read(frame_, attrs.visual, attrs.depth, 0, 0, attrs.width, attrs.height);
  }

private:
  void dropPixmap() {
    if (pixmap_) {
      ErrorTrap trap(d_);
      // Frees only this client's name for the pixmap; the window keeps its storage.
      XFreePixmap(d_, pixmap_);
      trap.ok();
      pixmap_ = 0;
    }
  }

  Display* d_;
  Window frame_;
  bool composite_;
  bool redirected_ = false;
  Pixmap pixmap_ = 0;
  int width_ = 0, height_ = 0;
};

// A request for a window that is gone raises an X error, which ends a program by default; the trap
// turns it into an answer.
bool windowExists(Display* d, Window w) {
  XWindowAttributes attrs{};
  ErrorTrap trap(d);
  Status got = XGetWindowAttributes(d, w, &attrs);
  return trap.ok() && got;
}

// Repeated pictures of one monitor over a connection of its own. setUp() has to run before grab(),
// because it creates the mask and gives the buffer its display.
class X11MonitorSource final : public CaptureSource {
public:
  X11MonitorSource(DisplayPtr d, std::int64_t handle) : d_(std::move(d)), handle_(handle) {}

  std::optional<std::string> setUp() override {
    buffer_.useShm(d_.get(), hasShm(d_.get()));
    fixes_ = hasFixes(d_.get());
    mask_ = std::make_unique<CaptureMask>(d_.get());
    return std::nullopt;
  }

  GrabResult grab(bool withCursor, ImageView& picture) override {
    // Read again every time: a monitor that changed its mode keeps its handle but not its size.
    auto monitor = findMonitor(d_.get(), handle_, readMonitors(d_.get()));
    // A monitor that is gone gives NoFrame and alive() stays true, so pictures resume if the same
    // handle comes back.
    if (!monitor)
      return {GrabStatus::NoFrame, {}};
    GrabResult r = readRootRect(d_.get(), buffer_, monitor->bounds);
    if (r.status != GrabStatus::Frame)
      return r;
    ImageView v = buffer_.view();
    // Repeats the clipping of readRootRect: a monitor starting at x = -100 is read from desktop
    // column 0, so that is where the picture's corner lies.
    const int originX = static_cast<int>(std::max<std::int64_t>(monitor->bounds.x, 0));
    const int originY = static_cast<int>(std::max<std::int64_t>(monitor->bounds.y, 0));
    // The mask comes before the cursor, so the pointer stays visible over a blackened window.
    mask_->paint(buffer_.pixels(), v.width, v.height, v.stride, originX, originY);
    if (withCursor && fixes_)
      drawCursor(d_.get(), buffer_.pixels(), v.width, v.height, v.stride, originX, originY);
    // Only a view is handed out; the next grab() writes into the same memory.
    picture = v;
    return r;
  }

  bool alive() override { return true; }

private:
  DisplayPtr d_;
  std::int64_t handle_;
  ImageBuffer buffer_;
  std::unique_ptr<CaptureMask> mask_;
  bool fixes_ = false;
};

// Repeated pictures of one window. The frame supplies the pixels, decorations included, while the
// client window decides whether the source is alive and whether it is marked. As with monitors,
// setUp() has to come before grab().
class X11WindowSource final : public CaptureSource {
public:
  X11WindowSource(DisplayPtr d, Window client, Window frame)
      : d_(std::move(d)), client_(client), frame_(frame) {}

  std::optional<std::string> setUp() override {
    buffer_.useShm(d_.get(), hasShm(d_.get()));
    fixes_ = hasFixes(d_.get());
    pixmap_ = std::make_unique<WindowPixmap>(d_.get(), frame_, hasComposite(d_.get()));
    mask_ = std::make_unique<CaptureMask>(d_.get());
    return std::nullopt;
  }

  GrabResult grab(bool withCursor, ImageView& picture) override {
    XWindowAttributes attrs{};
    {
      ErrorTrap trap(d_.get());
      Status got = XGetWindowAttributes(d_.get(), frame_, &attrs);
      // If the client still exists this is a passing failure; otherwise Gone reports that the
      // window itself has ended.
      if (!trap.ok() || !got)
        return {alive() ? GrabStatus::NoFrame : GrabStatus::Gone, {}};
    }
    // An unmapped window, such as a minimised one, has nothing to show, but it may come back.
    if (attrs.map_state != IsViewable)
      return {GrabStatus::NoFrame, {}};
    GrabResult r = pixmap_->read(buffer_, attrs);
    // The window can close between the attribute request and the read, so a failed read asks about
    // the client once more.
    if (r.status == GrabStatus::NoFrame && !alive())
      return {GrabStatus::Gone, {}};
    if (r.status != GrabStatus::Frame)
      return r;
    ImageView v = buffer_.view();
    // The whole picture is blackened, since it holds nothing but this window, and the cursor is
    // left out as well.
    if (keptOut()) {
      CaptureMask::fillBlack(buffer_.pixels(), v.width, v.height, v.stride, {0, 0, v.width, v.height});
    } else if (withCursor && fixes_) {
      int x = 0, y = 0;
      Window child = 0;
      // Window coordinates start inside the border, while the Composite picture starts at its
      // outer corner. With a border of 2 the picture's first pixel is therefore at (-2, -2), and
      // the translation gives its place on the desktop.
      XTranslateCoordinates(d_.get(), frame_, DefaultRootWindow(d_.get()), -attrs.border_width,
                            -attrs.border_width, &x, &y, &child);
      drawCursor(d_.get(), buffer_.pixels(), v.width, v.height, v.stride, x, y);
    }
    picture = v;
    return r;
  }

  bool alive() override { return windowExists(d_.get(), client_); }

private:
  // Whether the window carries the mark, looked up again every quarter of a second.
  bool keptOut() {
    auto now = std::chrono::steady_clock::now();
    // markRead_ starts at the clock's zero point, so the first grab asks for the mark instead of
    // relying on the default false.
    if (now - markRead_ >= CaptureMask::REFRESH_INTERVAL) {
      markRead_ = now;
      marked_ = mask_->marked(client_);
    }
    return marked_;
  }

  DisplayPtr d_;
  Window client_;
  Window frame_;
  ImageBuffer buffer_;
  std::unique_ptr<WindowPixmap> pixmap_;
  std::unique_ptr<CaptureMask> mask_;
  std::chrono::steady_clock::time_point markRead_{};
  bool marked_ = false;
  bool fixes_ = false;
};

// Lists monitors and windows and takes single pictures over one connection. Each source it opens
// gets a further connection under the same display name, so a running capture does not share this
// one.
class X11Connection final : public CaptureConnection {
public:
  X11Connection(DisplayPtr d, std::string name)
      : d_(std::move(d)), name_(std::move(name)), atoms_(d_.get()) {}

  std::vector<MonitorInfo> monitors() override { return readMonitors(d_.get(), true); }

  std::vector<WindowInfo> windows() override {
    // Listed bottom first; the source list runs from the top.
    std::vector<Window> order = clientWindows(d_.get());
    std::vector<WindowInfo> out;
    out.reserve(order.size());
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      out.push_back(describe(*it));
    return out;
  }

  std::optional<OwnedImage> monitorPicture(std::int64_t handle) override {
    auto monitor = findMonitor(d_.get(), handle, readMonitors(d_.get()));
    if (!monitor)
      return std::nullopt;
    ImageBuffer buffer;
    // A single picture would set up a shared segment and never reuse it, so plain XGetImage serves
    // here.
    buffer.useShm(d_.get(), false);
    if (readRootRect(d_.get(), buffer, monitor->bounds).status != GrabStatus::Frame)
      return std::nullopt;
    ImageView v = buffer.view();
    // A fresh mask has no remembered windows, so the marks are looked up for this very picture.
    CaptureMask(d_.get()).paint(buffer.pixels(), v.width, v.height, v.stride,
                                static_cast<int>(std::max<std::int64_t>(monitor->bounds.x, 0)),
                                static_cast<int>(std::max<std::int64_t>(monitor->bounds.y, 0)));
    return copyOut(v);
  }

  std::optional<OwnedImage> windowPicture(std::int64_t handle) override {
    // X window IDs fit in 32 bits and 0 stands for no window. Without this check a larger handle
    // could be cut down to the ID of another window.
    if (handle <= 0 || handle > 0xFFFFFFFFll)
      return std::nullopt;
    Display* d = d_.get();
    Window frame = topFrame(d, static_cast<Window>(handle));
    XWindowAttributes attrs{};
    {
      ErrorTrap trap(d);
      Status got = XGetWindowAttributes(d, frame, &attrs);
      if (!trap.ok() || !got || attrs.map_state != IsViewable)
        return std::nullopt;
    }
    ImageBuffer buffer;
    buffer.useShm(d, false);
    WindowPixmap pixmap(d, frame, hasComposite(d));
    if (pixmap.read(buffer, attrs).status != GrabStatus::Frame)
      return std::nullopt;
    ImageView v = buffer.view();
    // The mark is asked of the client window the handle names, not of its frame, just as the
    // continuous source does.
    if (CaptureMask(d).marked(static_cast<Window>(handle)))
      CaptureMask::fillBlack(buffer.pixels(), v.width, v.height, v.stride, {0, 0, v.width, v.height});
    return copyOut(v);
  }

  std::variant<std::unique_ptr<CaptureSource>, std::string> openMonitor(std::int64_t handle) override {
    // Checked on the existing connection first, so an unknown handle does not cost a new one.
    if (!findMonitor(d_.get(), handle, readMonitors(d_.get())))
      return std::string("esse monitor não existe");
    auto own = openDisplay(name_);
    if (auto* error = std::get_if<std::string>(&own))
      return *error;
    return std::unique_ptr<CaptureSource>(
        std::make_unique<X11MonitorSource>(std::move(std::get<DisplayPtr>(own)), handle));
  }

  std::variant<std::unique_ptr<CaptureSource>, std::string> openWindow(std::int64_t handle) override {
    if (handle <= 0 || handle > 0xFFFFFFFFll || !windowExists(d_.get(), static_cast<Window>(handle)))
      return std::string("essa janela não existe");
    auto own = openDisplay(name_);
    if (auto* error = std::get_if<std::string>(&own))
      return *error;
    auto client = static_cast<Window>(handle);
    // Looked up on this connection but used on the source's own: window IDs belong to the server,
    // not to a connection.
    Window frame = topFrame(d_.get(), client);
    return std::unique_ptr<CaptureSource>(
        std::make_unique<X11WindowSource>(std::move(std::get<DisplayPtr>(own)), client, frame));
  }

private:
  // Several separate requests, between which the window can vanish. If the first one fails, only
  // the handle is filled in; later failures leave single fields at their defaults.
  WindowInfo describe(Window w) {
    Display* d = d_.get();
    WindowInfo info;
    info.handle = static_cast<std::int64_t>(w);
    XWindowAttributes attrs{};
    bool readable = false;
    {
      ErrorTrap trap(d);
      Status got = XGetWindowAttributes(d, w, &attrs);
      readable = trap.ok() && got;
    }
    if (!readable)
      return info; // gone meanwhile: not viewable, never listed
    info.viewable = attrs.map_state == IsViewable;
    // Two conventions tell of a minimised window: the hidden entry in _NET_WM_STATE and
    // IconicState in the older WM_STATE. Either is enough.
    if (auto state = longProperty(d, w, atoms_.wmState, XA_ATOM))
      info.hidden = std::find(state->begin(), state->end(), atoms_.stateHidden) != state->end();
    if (auto icccm = longProperty(d, w, atoms_.icccmState, atoms_.icccmState))
      info.hidden = info.hidden || (!icccm->empty() && (*icccm)[0] == IconicState);
    info.title = windowTitle(d, w);
    {
      Window owner = 0;
      ErrorTrap trap(d);
      Status got = XGetTransientForHint(d, w, &owner);
      // A hint that names window 0 does not count as an owner.
      info.transient = trap.ok() && got && owner != 0;
    }
    // A window may list several types in order of preference; one helper type anywhere in the list
    // is enough.
    if (auto types = longProperty(d, w, atoms_.windowType, XA_ATOM))
      for (unsigned long t : *types)
        if (t == atoms_.typeUtility || t == atoms_.typeToolbar || t == atoms_.typeDock ||
            t == atoms_.typeDesktop)
          info.helperType = true;
    info.ownProcess = isOwnWindow(d, w);
    info.bounds = bounds(w, attrs);
    return info;
  }

  // The visible frame: the window plus the decorations the window manager announces, else the outer
  // rectangle of the window's top-level frame.
  DesktopRect bounds(Window w, const XWindowAttributes& attrs) {
    Display* d = d_.get();
    Window root = DefaultRootWindow(d);
    auto extents = longProperty(d, w, atoms_.frameExtents, XA_CARDINAL);
    // _NET_FRAME_EXTENTS holds left, right, top and bottom, in that order. A shorter list is
    // treated as missing.
    if (extents && extents->size() >= 4) {
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
      auto left = static_cast<std::int64_t>((*extents)[0]), right = static_cast<std::int64_t>((*extents)[1]);
      auto top = static_cast<std::int64_t>((*extents)[2]), bottom = static_cast<std::int64_t>((*extents)[3]);
      // A client of 800 × 600 at (105, 130) with extents 5, 5, 30, 5 gives (100, 100) and 810 ×
      // 635.
      return {x - left, y - top, attrs.width + left + right, attrs.height + top + bottom};
    }
    Window frame = topFrame(d, w);
    XWindowAttributes f = attrs;
    if (frame != w) {
      ErrorTrap trap(d);
      // If the frame has vanished meanwhile, the client's own attributes stand in for its size and
      // border.
      if (!XGetWindowAttributes(d, frame, &f) || !trap.ok())
        f = attrs;
    }
    int x = 0, y = 0;
    Window child = 0;
    // Translating minus the border width gives the outer corner, to match the size below, which
    // counts the border on both sides.
    XTranslateCoordinates(d, frame, root, -f.border_width, -f.border_width, &x, &y, &child);
    return {x, y, f.width + 2 * f.border_width, f.height + 2 * f.border_width};
  }

  DisplayPtr d_;
  std::string name_;
  Atoms atoms_;
};

// Keeps just the display name. Each connect() opens a new connection, and a failure comes back as
// the text from openDisplay.
class X11Platform final : public CapturePlatform {
public:
  explicit X11Platform(std::string display) : display_(std::move(display)) {}

  std::variant<std::unique_ptr<CaptureConnection>, std::string> connect() override {
    auto d = openDisplay(display_);
    if (auto* error = std::get_if<std::string>(&d))
      return *error;
    return std::unique_ptr<CaptureConnection>(
        std::make_unique<X11Connection>(std::move(std::get<DisplayPtr>(d)), display_));
  }

private:
  std::string display_;
};

} // namespace

std::shared_ptr<CapturePlatform> makeCapturePlatform(std::string display) {
  return std::make_shared<X11Platform>(std::move(display));
}

} // namespace vp::platform
