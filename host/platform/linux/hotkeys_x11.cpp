// Hotkeys as passive key grabs (XGrabKey) on the root window with Control+Mod1. The grab is also taken with
// Caps Lock and Num Lock, which are states rather than modifiers: the combination works whatever they are.
// A grab another client holds fails with BadAccess; that combination is skipped. A thread of its own waits
// on the connection and on a wake-up descriptor that ends it.
#include "platform/hotkeys.h"

#include "platform/linux/posix.h"
#include "platform/linux/x11.h"
#include "platform/thread.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <array>
#include <thread>

namespace vp::platform {
namespace {

KeySym keysymOf(char key) {
  if (key >= 'A' && key <= 'Z')
    return XK_a + (key - 'A');
  if (key >= '0' && key <= '9')
    return XK_0 + (key - '0');
  return NoSymbol;
}

// The modifier bit that Num Lock sets on this keyboard (usually Mod2).
unsigned int numLockMask(Display* d) {
  unsigned int mask = 0;
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map)
    return Mod2Mask;
  KeyCode numLock = XKeysymToKeycode(d, XK_Num_Lock);
  for (int m = 0; numLock && m < 8; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[m * map->max_keypermod + k] == numLock)
        mask = 1u << m;
  XFreeModifiermap(map);
  return mask ? mask : Mod2Mask;
}

class X11Hotkeys final : public Hotkeys {
public:
  X11Hotkeys(DisplayPtr d, OwnedFd wake, const std::vector<char>& keys,
             std::function<void(std::size_t)> pressed)
      : d_(std::move(d)), wake_(std::move(wake)), pressed_(std::move(pressed)) {
    Display* dpy = d_.get();
    Window root = DefaultRootWindow(dpy);
    const unsigned int lock = numLockMask(dpy);
    const std::array<unsigned int, 4> states = {0, LockMask, lock, LockMask | lock};
    // Held keys repeat as presses only, without the releases between them.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    for (char key : keys) {
      KeyCode code = XKeysymToKeycode(dpy, keysymOf(key));
      bool taken = false;
      if (code) {
        ErrorTrap trap(dpy);
        XGrabKey(dpy, code, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
        taken = trap.ok();
        for (std::size_t i = 1; taken && i < states.size(); ++i) {
          XGrabKey(dpy, code, ControlMask | Mod1Mask | states[i], root, False, GrabModeAsync, GrabModeAsync);
          trap.ok();
        }
      }
      codes_.push_back(taken ? code : 0);
    }
    XFlush(dpy);
    thread_ = std::thread([this] { listen(); });
  }

  ~X11Hotkeys() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_.get(), &one, sizeof one);
    if (thread_.joinable())
      thread_.join();
    Display* dpy = d_.get();
    for (KeyCode code : codes_)
      if (code)
        XUngrabKey(dpy, code, AnyModifier, DefaultRootWindow(dpy));
    XSync(dpy, False);
  }

  std::vector<bool> registered() const override {
    std::vector<bool> out;
    for (KeyCode code : codes_)
      out.push_back(code != 0);
    return out;
  }

private:
  void listen() {
    nameThisThread("atalhos");
    Display* dpy = d_.get();
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent event{};
        XNextEvent(dpy, &event);
        if (event.type == KeyPress)
          onKeyPress(event.xkey);
      }
      std::array<pollfd, 2> fds{pollfd{ConnectionNumber(dpy), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        return;
      if (fds[1].revents)
        return;
      if (fds[0].revents & (POLLERR | POLLHUP))
        return;
    }
  }

  void onKeyPress(const XKeyEvent& key) {
    // While a grab is active every key comes here, so the modifiers are checked too; the first combination of
    // the key wins.
    constexpr unsigned int MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    if ((key.state & MODIFIERS) != (ControlMask | Mod1Mask))
      return;
    for (std::size_t i = 0; i < codes_.size(); ++i)
      if (codes_[i] && codes_[i] == key.keycode) {
        pressed_(i);
        return;
      }
  }

  DisplayPtr d_;
  OwnedFd wake_;
  std::function<void(std::size_t)> pressed_;
  std::vector<KeyCode> codes_;
  std::thread thread_;
};

} // namespace

std::variant<std::unique_ptr<Hotkeys>, std::string> registerHotkeys(const std::vector<char>& keys,
                                                                    std::function<void(std::size_t)> pressed,
                                                                    std::string display) {
  auto opened = openDisplay(display);
  if (auto* error = std::get_if<std::string>(&opened))
    return *error;
  OwnedFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake)
    return errnoText(errno);
  return std::unique_ptr<Hotkeys>(std::make_unique<X11Hotkeys>(std::move(std::get<DisplayPtr>(opened)),
                                                               std::move(wake), keys, std::move(pressed)));
}

} // namespace vp::platform
