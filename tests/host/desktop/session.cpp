/*
 * Builds the surroundings the desktop tests run in: a private X server, optionally with openbox on
 * it, and services pointed at that server. The session publishes its display name only as the last
 * step of its constructor, so an empty name is the one sign of failure and has to be checked
 * before anything else is used. Key presses then go in through the session's own connection, and
 * what the services emit is stored under a lock, where a test can wait for it from another thread.
 */
#include "session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace vp::test {

// With no server this returns before the desktop exists, so neither desktop() nor pressCtrlAlt may
// be used then.
Session::Session(int width, int height, bool windowManager) : xvfb_(std::make_unique<Xvfb>(width, height)) {
  if (xvfb_->display().empty())
    return;
  desktop_ = std::make_unique<test::Desktop>(xvfb_->display());
  if (windowManager) {
    std::string displayVar = "DISPLAY=" + xvfb_->display();
    std::vector<char*> env;
    // The inherited DISPLAY is dropped, not just followed by a second one, because a lookup may
    // stop at the first entry and lead openbox to the tester's own screen. The vector only borrows
    // its strings, which stay alive until the spawn is done.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("DISPLAY=", 0) != 0)
        env.push_back(*e);
    env.push_back(displayVar.data());
    env.push_back(nullptr);
    std::string program = "openbox";
    std::string noSession = "--sm-disable";
    char* argv[] = {program.data(), noSession.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn sets the id back to -1, which skips the probing below and keeps the
    // destructor from signalling a process.
    if (posix_spawnp(&wm_, "openbox", &actions, nullptr, argv, env.data()) != 0)
      wm_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it manages a window: it announces itself on the root window before it handles map requests,
    // so a probe window is mapped (again) until it shows up in the client list.
    Display* d = desktop_->display();
    Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False);
    bool up = false;
    // At most 50 probes of 20 looks, 10 ms apart: about 10 s before giving up.
    for (int attempt = 0; wm_ > 0 && attempt < 50 && !up; ++attempt) {
      XWin probe = desktop_->make({.title = "sonda", .w = 10, .h = 10});
      for (int i = 0; i < 20 && !up; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), clients, 0, 64, False, AnyPropertyType, &type,
                               &format, &n, &after, &data) == Success &&
            data) {
          // Xlib hands 32-bit properties over as an array of longs, even where a long has 64 bits.
          auto* ids = reinterpret_cast<unsigned long*>(data);
          for (unsigned long k = 0; k < n; ++k)
            up = up || ids[k] == probe;
        }
        if (data)
          XFree(data);
        if (!up)
          std::this_thread::sleep_for(10ms);
      }
      // Removed after each attempt, the successful one too, so no test finds the probe on its
      // desktop.
      desktop_->destroy(probe);
    }
    if (!up)
      return;
  }
  display_ = xvfb_->display();
}

Session::~Session() {
  // The connection closes first and the window manager is ended and reaped next, both while the
  // server still runs; the server itself goes afterwards, with the members.
  desktop_.reset();
  if (wm_ > 0) {
    kill(wm_, SIGTERM);
    waitpid(wm_, nullptr, 0);
  }
}

const std::string& Session::display() const {
  return display_;
}

void Session::pressCtrlAlt(const std::string& key, bool withShift) {
  Display* d = desktop_->display();
  KeyCode ctrl = XKeysymToKeycode(d, XStringToKeysym("Control_L"));
  KeyCode alt = XKeysymToKeycode(d, XStringToKeysym("Alt_L"));
  KeyCode shift = XKeysymToKeycode(d, XStringToKeysym("Shift_L"));
  KeyCode k = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
  // The modifiers go down before the key and come up after it, so the server sees them held for
  // both its press and its release.
  XTestFakeKeyEvent(d, ctrl, True, 0);
  XTestFakeKeyEvent(d, alt, True, 0);
  if (withShift)
    XTestFakeKeyEvent(d, shift, True, 0);
  XTestFakeKeyEvent(d, k, True, 0);
  XTestFakeKeyEvent(d, k, False, 0);
  if (withShift)
    XTestFakeKeyEvent(d, shift, False, 0);
  XTestFakeKeyEvent(d, alt, False, 0);
  XTestFakeKeyEvent(d, ctrl, False, 0);
  XSync(d, False);
}

void CollectedEvents::emit(const std::string& name, Json payload) {
  // The hook runs before the event is stored and outside the lock. It may therefore call of()
  // itself, and once waitFor returns an event, its hook has already finished.
  if (onEmit)
    onEmit(name, payload);
  std::lock_guard lock(mutex_);
  events_.emplace_back(name, std::move(payload));
  changed_.notify_all();
}

std::vector<Json> CollectedEvents::of(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (auto& [n, p] : events_)
    if (n == name)
      out.push_back(p);
  return out;
}

std::vector<Json> CollectedEvents::waitFor(const std::string& name, std::size_t n,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::vector<Json> out;
  // The list is rebuilt at each wake-up, so on a timeout the caller gets the fewer events there
  // are and has to check the size.
  changed_.wait_for(lock, timeout, [&] {
    out.clear();
    for (auto& [e, p] : events_)
      if (e == name)
        out.push_back(p);
    return out.size() >= n;
  });
  return out;
}

DesktopParts partsFor(const std::string& display, const std::string& trayBus) {
  // The pointer factory keeps its own copy of the display name, since it can be called after the
  // caller's string is gone.
  return DesktopParts{
      .capture = platform::makeCapturePlatform(display),
      .windows = platform::makeStudioWindows({.display = display, .mainTitle = "Vandrel Pradnel"}),
      .makePointer = [display] { return platform::makePointer(display); },
      .hotkeyDisplay = display,
      .trayBus = trayBus,
  };
}

} // namespace vp::test
