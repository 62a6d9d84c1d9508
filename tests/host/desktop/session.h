#pragma once
// What the desktop tests share: a private X server (optionally with the openbox window manager), keys
// pressed through XTest, events collected as the page would get them, and the desktop services pointed at
// that server.
#include "../tela/desktop.h"
#include "desktop_services.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vp::test {

using namespace std::chrono_literals;

// Xvfb of the given size, with openbox on it when asked.
class Session {
public:
  Session(int width, int height, bool windowManager);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
  // Empty when the server (or the window manager) did not come up.
  const std::string& display() const;
  test::Desktop& desktop() { return *desktop_; }

  // Ctrl+Alt+key (an X key name such as "r" or "9") pressed and released through XTest.
  void pressCtrlAlt(const std::string& key, bool withShift = false);

private:
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<test::Desktop> desktop_;
  pid_t wm_ = -1;
  std::string display_;
};

// Events as the page would get them, with a hook that runs inside emit (to look at the desktop at that
// moment).
class CollectedEvents : public Events {
public:
  std::function<void(const std::string&, const Json&)> onEmit;

  void emit(const std::string& name, Json payload) override;
  // The payloads of the event so far.
  std::vector<Json> of(const std::string& name);
  // Waits until there are at least n of the event; returns those there are.
  std::vector<Json> waitFor(const std::string& name, std::size_t n, std::chrono::milliseconds timeout = 5s);

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The desktop services on the session's server; the tray looks for its bus at `trayBus` (nothing there
// unless a test starts one).
DesktopParts partsFor(const std::string& display, const std::string& trayBus = "unix:path=/nonexistent");

} // namespace vp::test
