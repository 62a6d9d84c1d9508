// The desktop services in the real program: its browser window on Xvfb with openbox is the studio's window
// that the capture paints black and that Ctrl+Alt+D brings forward before the page hears the key.
#include "session.h"
#include "stand_ins.h"
#include "support.h"
#include "tela.h"

// Before Xlib, whose macros (None, Bool) clash with GoogleTest's names.
#include <gtest/gtest.h>

#include "platform/process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace vp::test {
namespace {

// The host's standard output, read on a thread of its own.
class OutputReader {
public:
  explicit OutputReader(std::unique_ptr<platform::ProcessOutput> out)
      : out_(std::move(out)), thread_([this] {
          std::uint8_t buffer[256];
          for (;;) {
            auto got = out_->read(std::span(buffer));
            if (got.kind != platform::ReadResult::Kind::Data)
              return;
            std::lock_guard lock(mutex_);
            text_.append(reinterpret_cast<char*>(buffer), got.size);
          }
        }) {}
  ~OutputReader() { thread_.join(); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

private:
  std::unique_ptr<platform::ProcessOutput> out_;
  std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

struct StudioWindow {
  Window id = 0;
  int x = 0, y = 0, w = 0, h = 0;
};

// The managed window titled as the studio, once it carries the capture mark.
std::optional<StudioWindow> findMarkedStudio(Display* d) {
  Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom mark = XInternAtom(d, "_VANDREL_PRADNEL_EXCLUDE_FROM_CAPTURE", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<StudioWindow> found;
  if (XGetWindowProperty(d, DefaultRootWindow(d), clients, 0, 256, False, XA_WINDOW, &type, &format, &n,
                         &after, &data) != Success ||
      !data)
    return found;
  auto* ids = reinterpret_cast<unsigned long*>(data);
  for (unsigned long i = 0; i < n && !found; ++i) {
    unsigned char* name = nullptr;
    unsigned long length = 0;
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    bool titled = XGetWindowProperty(d, ids[i], XInternAtom(d, "_NET_WM_NAME", False), 0, 64, False, utf8,
                                     &type, &format, &length, &after, &name) == Success &&
                  name && std::string(reinterpret_cast<char*>(name), length) == "Vandrel Pradnel";
    if (name)
      XFree(name);
    unsigned char* value = nullptr;
    unsigned long count = 0;
    bool marked = XGetWindowProperty(d, ids[i], mark, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                     &after, &value) == Success &&
                  count == 1;
    if (value)
      XFree(value);
    XWindowAttributes attrs{};
    if (titled && marked && XGetWindowAttributes(d, ids[i], &attrs) && attrs.map_state == IsViewable) {
      Window child = 0;
      StudioWindow s{ids[i], 0, 0, attrs.width, attrs.height};
      XTranslateCoordinates(d, ids[i], DefaultRootWindow(d), 0, 0, &s.x, &s.y, &child);
      found = s;
    }
  }
  XFree(data);
  return found;
}

// How many points of a 6 × 6 grid over the window are black in the frame.
int blackPoints(const Frame& f, const StudioWindow& s) {
  int black = 0;
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) {
      int x = std::clamp(s.x + s.w * i / 7, 0, int(f.width) - 1),
          y = std::clamp(s.y + s.h * j / 7, 0, int(f.height) - 1);
      const Yuv zero = bt709Full({0, 0, 0});
      black += std::abs(f.y(x, y) - zero.y) <= 3 && std::abs(f.u(x, y) - zero.u) <= 3 &&
               std::abs(f.v(x, y) - zero.v) <= 3;
    }
  return black;
}

bool viewableAndFocused(Display* d, Window w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable)
    return false;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  for (int i = 0; i < 16 && focus > PointerRoot; ++i) {
    if (focus == w)
      return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &root, &parent, &children, &n))
      return false;
    if (children)
      XFree(children);
    focus = parent;
  }
  return false;
}

TEST(StudioWindow, TheBrowserWindowIsBlackInTheCaptureAndCapturarBringsItForward) {
  Session session(1280, 800, true);
  ASSERT_FALSE(session.display().empty());
  TempDir home;
  platform::ProcessSpec spec{
      .program = VP_HOST_EXE,
      // Once the page is ready: listen for a hotkey, answering 1.5 s after it (the program
      // ends with the answer), and switch the exclusion off as the sign of listening.
      .args = {"--eval=await (async () => {"
               "  while (!window.__velko?.pronto) await new Promise(r => setTimeout(r, 100));"
               "  const h = new Promise(r => window.velko.onHotkey(h => setTimeout(() => r(h), 1500)));"
               "  await window.velko.hideFromCapture(false);"
               "  return h;"
               "})()"},
      .input = platform::ChildStdio::Null,
      .output = platform::ChildStdio::Pipe,
      .error = platform::ChildStdio::Pipe};
  spec.environment = {{"DISPLAY", session.display()},
                      {"HOME", home.path().string()},
                      {"XDG_CONFIG_HOME", (home / "config").string()},
                      {"XDG_DATA_HOME", (home / "data").string()},
                      {"LOCALAPPDATA", (home / "appdata").string()},
                      {"COMPUTERNAME", "teste-atalhos"},
                      // No tray here, and never the tester's own session bus.
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "sem-barramento").string()}};
  spec.workingFolder = home.path().string();
  auto spawned = platform::makeProcessLauncher()->spawn(spec);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(spawned));
  auto host = std::move(std::get<std::unique_ptr<platform::ChildProcess>>(spawned));
  OutputReader output(host->takeOutput());
  OutputReader errors(host->takeError());
  // Ended first on every way out, so that its output ends too.
  struct Ender {
    platform::ChildProcess& child;
    ~Ender() {
      if (!child.wait(std::chrono::milliseconds(0))) {
        child.kill();
        child.wait();
      }
    }
  } ender{*host};
  Display* d = session.desktop().display();

  // The page switches the exclusion on at start (its option is on by default).
  std::optional<StudioWindow> studio;
  for (int i = 0; i < 600 && !studio; ++i) {
    studio = findMarkedStudio(d);
    if (!studio)
      std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(studio) << "no studio window with the capture mark; the host said: " << errors.text();

  RecordingEvents telaEvents;
  MirrorBuffers buffers;
  Tela tela(telaEvents, buffers, platform::makeCapturePlatform(session.display()));
  auto started =
      tela.iniciar("screen:" + std::to_string(session.desktop().monitorHandles()[0]), 1280, 800, 10, false);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(started));
  MirrorBuffer& buffer = *buffers.last();
  auto frame = buffer.waitFrame(1, 5000ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(blackPoints(*frame, *studio), 36);
  // The screen itself shows the page there: the black is the exclusion's.
  XImage* raw = XGetImage(d, DefaultRootWindow(d), 0, 0, 1280, 800, AllPlanes, ZPixmap);
  ASSERT_NE(raw, nullptr);
  int rawBlack = 0;
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j)
      rawBlack +=
          (XGetPixel(raw, studio->x + studio->w * i / 7, studio->y + studio->h * j / 7) & 0xFFFFFF) == 0;
  XDestroyImage(raw);
  EXPECT_LT(rawBlack, 36);

  // The page switches it off once it listens for the hotkey: the capture shows the page again.
  Atom mark = XInternAtom(d, "_VANDREL_PRADNEL_EXCLUDE_FROM_CAPTURE", False);
  bool marked = true;
  for (int i = 0; i < 600 && marked; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* value = nullptr;
    marked = XGetWindowProperty(d, studio->id, mark, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                                &value) == Success &&
             n == 1;
    if (value)
      XFree(value);
    if (marked)
      std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(marked) << errors.text();
  int black = 36;
  for (int i = 0; i < 40 && black == 36; ++i)
    if (auto f = buffer.waitFrame(frame->seq + 1 + i, 2000ms))
      black = blackPoints(*f, *studio);
  EXPECT_LT(black, 36);
  tela.parar();

  // Minimised, then Ctrl+Alt+D: the window comes forward, and the page hears the key.
  XIconifyWindow(d, studio->id, DefaultScreen(d));
  XSync(d, False);
  for (int i = 0; i < 200 && viewableAndFocused(d, studio->id); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(viewableAndFocused(d, studio->id));
  session.pressCtrlAlt("d");
  bool forward = false;
  for (int i = 0; i < 100 && !forward; ++i) {
    forward = viewableAndFocused(d, studio->id);
    if (!forward)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(forward);
  std::string out;
  for (int i = 0; i < 100 && (out = output.text()).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(out, "[prova] {\"action\":\"capturar\",\"arg\":0}\n");
  auto ended = host->wait(std::chrono::milliseconds(20000));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
}

} // namespace
} // namespace vp::test
