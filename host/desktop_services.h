#pragma once
// The desktop services that let the studio work while the presenter is busy in other programs: the global
// hotkeys, cursor tracking (the `Cursor` state and its thread), the monitor list, keeping the studio out of
// screen captures, and the tray icon's tooltip.
#include "command.h"
#include "json.h"
#include "module.h"
#include "platform/capture.h"
#include "platform/hotkeys.h"
#include "platform/pointer.h"
#include "platform/studio_window.h"
#include "platform/tray.h"
#include "services.h"

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vp {

struct Hotkey {
  char key; // pressed with Ctrl and Alt
  const char* action;
  int arg;
};

// The hotkeys in the order they are registered and matched.
inline constexpr std::array<Hotkey, 15> HOTKEYS = {{{'R', "record", 0},
                                                    {'Z', "zoom", 0},
                                                    {'H', "highlight", 0},
                                                    {'V', "vcam", 0},
                                                    {'A', "marcar", 0},
                                                    {'D', "capturar", 0},
                                                    {'1', "scene", 0},
                                                    {'2', "scene", 1},
                                                    {'3', "scene", 2},
                                                    {'4', "scene", 3},
                                                    {'5', "scene", 4},
                                                    {'6', "scene", 5},
                                                    {'7', "scene", 6},
                                                    {'8', "scene", 7},
                                                    {'9', "scene", 8}}};

// A screen rectangle in desktop pixels, the space of the monitors and of the capture sources' bounds.
struct CursorBounds {
  double x = 0, y = 0, w = 0, h = 0;
};

// The "cursor" event for a pointer position: x and y relative to the rectangle (0 at its left or top edge, 1
// at its right or bottom edge; null when not finite) and whether both lie in 0 … 1.
Json cursorPayload(platform::PointerPosition pointer, const CursorBounds& bounds);

// The `Cursor` state: the tracked rectangle, and the thread that reports the pointer against it every 33 ms
// while there is one.
class Cursor {
public:
  Cursor(Events& events, std::function<std::unique_ptr<platform::Pointer>()> makePointer);
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  // Replaces the rectangle; nullopt ends the reports.
  void track(std::optional<CursorBounds> bounds);
  // The thread runs from start until stop (or the end of the state).
  void start();
  void stop();

private:
  void run(std::unique_ptr<platform::Pointer> pointer);

  Events& events_;
  std::function<std::unique_ptr<platform::Pointer>()> makePointer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<CursorBounds> bounds_;
  bool stopping_ = false;
  std::thread thread_;
};

// What the desktop services are made of; the program uses the session's desktop, tests their own.
struct DesktopParts {
  std::shared_ptr<platform::CapturePlatform> capture;
  std::shared_ptr<platform::StudioWindows> windows;
  std::function<std::unique_ptr<platform::Pointer>()> makePointer;
  // The desktop the hotkeys are registered with; empty means the session's own.
  std::string hotkeyDisplay;
  // The bus of the tray; empty means the user's session bus.
  std::string trayBus;
};
DesktopParts sessionDesktop();

class Desktop {
public:
  Desktop(Events& events, DesktopParts parts);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  // Registers the hotkeys, creates the tray icon (or says on standard error why there is none) and starts
  // the cursor thread. Once, after the main window exists.
  void start();
  // Unregisters the hotkeys, removes the tray icon and stops the cursor thread.
  void stop();

  // The monitors in the system's order.
  Json monitors();
  // Null, or the text to reject with.
  std::optional<std::string> hideFromCapture(bool on);
  void bandejaDica(const std::string& texto);
  Cursor& cursor() { return cursor_; }

private:
  void onHotkey(std::size_t index);

  Events& events_;
  DesktopParts parts_;
  Cursor cursor_;
  std::mutex mutex_;
  std::unique_ptr<platform::Hotkeys> hotkeys_;
  std::unique_ptr<platform::TrayIcon> tray_;
};

// monitors, hide_from_capture, cursor_track and bandeja_dica (main thread).
std::vector<Command> desktopCommands(std::shared_ptr<Desktop> desktop);
// The desktop services module, holding the `Cursor` state: its services start when the main window exists.
Module desktopModule(const ModuleContext& context);

} // namespace vp
