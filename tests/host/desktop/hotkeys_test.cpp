// The global hotkeys against a real X server: keys pressed through XTest reach the studio as "hotkey" events
// while another client has the focus.
#include "session.h"

// Before Xlib, whose macros (None, Bool) clash with GoogleTest's names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <thread>

namespace vp::test {
namespace {

// The key names of the table's combinations as XTest presses them.
std::string keyName(char key) {
  return std::string(1, key >= 'A' && key <= 'Z' ? static_cast<char>(key - 'A' + 'a') : key);
}

TEST(Hotkeys, EachCombinationGivesItsEventOnceOnKeyDown) {
  Session session(800, 600, false);
  ASSERT_FALSE(session.display().empty());
  CollectedEvents events;
  vp::Desktop desktop(events, partsFor(session.display()));
  desktop.start();

  for (const Hotkey& h : HOTKEYS)
    session.pressCtrlAlt(keyName(h.key));
  auto got = events.waitFor("hotkey", HOTKEYS.size());
  ASSERT_EQ(got.size(), HOTKEYS.size());
  for (std::size_t i = 0; i < HOTKEYS.size(); ++i)
    EXPECT_EQ(got[i], (Json{{"action", HOTKEYS[i].action}, {"arg", HOTKEYS[i].arg}})) << i;
  EXPECT_EQ(got.back(), (Json{{"action", "scene"}, {"arg", 8}}));

  // Another modifier makes another combination; the releases gave nothing either.
  session.pressCtrlAlt("r", true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.of("hotkey").size(), HOTKEYS.size());
}

TEST(Hotkeys, WorkWithNumLockOn) {
  Session session(800, 600, false);
  ASSERT_FALSE(session.display().empty());
  CollectedEvents events;
  vp::Desktop desktop(events, partsFor(session.display()));
  desktop.start();
  Display* d = session.desktop().display();
  // Num Lock as a latched state, as a keyboard with it switched on reports it.
  unsigned int numLock = 0;
  XModifierKeymap* map = XGetModifierMapping(d);
  KeyCode code = XKeysymToKeycode(d, XK_Num_Lock);
  for (int m = 0; m < 8; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (code && map->modifiermap[m * map->max_keypermod + k] == code)
        numLock = 1u << m;
  XFreeModifiermap(map);
  ASSERT_NE(numLock, 0u);
  ASSERT_TRUE(XkbLockModifiers(d, XkbUseCoreKbd, numLock, numLock));
  XSync(d, False);

  session.pressCtrlAlt("v");
  auto got = events.waitFor("hotkey", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Json{{"action", "vcam"}, {"arg", 0}}));
}

TEST(Hotkeys, ACombinationAnotherProgramHoldsIsSkippedAndTheRestWork) {
  Session session(800, 600, false);
  ASSERT_FALSE(session.display().empty());
  // The other program: its own connection grabs Ctrl+Alt+R first.
  Display* other = XOpenDisplay(session.display().c_str());
  ASSERT_NE(other, nullptr);
  KeyCode r = XKeysymToKeycode(other, XK_r);
  XGrabKey(other, r, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  CollectedEvents events;
  vp::Desktop desktop(events, partsFor(session.display()));
  desktop.start();
  session.pressCtrlAlt("r");
  session.pressCtrlAlt("z");
  auto got = events.waitFor("hotkey", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Json{{"action", "zoom"}, {"arg", 0}}));

  // The key went to the program that holds it.
  bool otherGotIt = false;
  for (int i = 0; i < 100 && !otherGotIt; ++i) {
    while (XPending(other)) {
      XEvent e;
      XNextEvent(other, &e);
      otherGotIt = otherGotIt || (e.type == KeyPress && e.xkey.keycode == r);
    }
    if (!otherGotIt)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(otherGotIt);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.of("hotkey").size(), 1u);
  XCloseDisplay(other);
}

// Whether the window is mapped and holds the input focus (itself or a window inside it), as seen by a client
// of its own.
struct Forward {
  bool viewable = false;
  bool focused = false;
};

Forward lookAt(const std::string& display, Window w) {
  Forward out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d)
    return out;
  XWindowAttributes attrs{};
  out.viewable = XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  for (int i = 0; i < 16 && focus > PointerRoot; ++i) {
    if (focus == w) {
      out.focused = true;
      break;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &root, &parent, &children, &n))
      break;
    if (children)
      XFree(children);
    focus = parent;
  }
  XCloseDisplay(d);
  return out;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Hotkeys, CapturarBringsTheMinimisedStudioForwardBeforeThePageHearsIt) {
  Session session(1024, 768, true);
  ASSERT_FALSE(session.display().empty());
  test::Desktop& desk = session.desktop();
  // The studio's window belongs to this process, as the browser the host starts does.
  XWin studio = desk.make({.title = "Vandrel Pradnel",
                           .w = 400,
                           .h = 300,
                           .colour = {200, 30, 30},
                           .pid = static_cast<long>(getpid())});
  ASSERT_TRUE(waitUntil([&] { return lookAt(session.display(), studio).focused; }));
  // Another program comes up with the focus, and the studio is minimised.
  XWin other = desk.make({.title = "Outro programa", .w = 500, .h = 300, .colour = {30, 200, 30}});
  ASSERT_TRUE(waitUntil([&] { return lookAt(session.display(), other).focused; }));
  XIconifyWindow(desk.display(), studio, DefaultScreen(desk.display()));
  desk.sync();
  ASSERT_TRUE(waitUntil([&] { return !lookAt(session.display(), studio).viewable; }));

  CollectedEvents events;
  std::optional<Forward> atEvent;
  events.onEmit = [&](const std::string& name, const Json& payload) {
    if (name == "hotkey" && payload.value("action", "") == "capturar")
      atEvent = lookAt(session.display(), studio);
  };
  vp::Desktop desktop(events, partsFor(session.display()));
  desktop.start();
  session.pressCtrlAlt("d");
  auto got = events.waitFor("hotkey", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Json{{"action", "capturar"}, {"arg", 0}}));
  ASSERT_TRUE(atEvent.has_value());
  EXPECT_TRUE(atEvent->viewable);
  EXPECT_TRUE(atEvent->focused);
}

} // namespace
} // namespace vp::test
