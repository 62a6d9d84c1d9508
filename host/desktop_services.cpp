// The desktop services: hotkeys to events, the cursor thread, the monitor list, capture exclusion and the
// tray icon.
#include "desktop_services.h"

#include "platform/thread.h"
#include "text.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace vp {
namespace {

constexpr auto CURSOR_PERIOD = std::chrono::milliseconds(33);
constexpr const char* TRAY_ID = "pradnel";
constexpr const char* TRAY_TOOLTIP = "Vandrel Pradnel";
constexpr const char* MAIN_WINDOW_TITLE = "Vandrel Pradnel";
// A tray tooltip holds at most 127 characters on the system the studio was made for; longer page texts are
// cut there too, so every desktop shows the same.
constexpr std::size_t TOOLTIP_MAX_CHARACTERS = 127;

Json finiteOrNull(double v) {
  return std::isfinite(v) ? Json(v) : Json(nullptr);
}

// The first `max` characters of valid UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == max)
      return text.substr(0, i);
  return text;
}

} // namespace

Json cursorPayload(platform::PointerPosition pointer, const CursorBounds& bounds) {
  const double nx = (pointer.x - bounds.x) / bounds.w;
  const double ny = (pointer.y - bounds.y) / bounds.h;
  // NaN fails every comparison, so a rectangle without width or height is never inside.
  const bool inside = nx >= 0 && nx <= 1 && ny >= 0 && ny <= 1;
  return Json{{"inside", inside}, {"x", finiteOrNull(nx)}, {"y", finiteOrNull(ny)}};
}

Cursor::Cursor(Events& events, std::function<std::unique_ptr<platform::Pointer>()> makePointer)
    : events_(events), makePointer_(std::move(makePointer)) {}

Cursor::~Cursor() {
  stop();
}

void Cursor::track(std::optional<CursorBounds> bounds) {
  std::lock_guard lock(mutex_);
  bounds_ = bounds;
}

void Cursor::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_)
    return;
  thread_ = std::thread([this, pointer = makePointer_()]() mutable { run(std::move(pointer)); });
}

void Cursor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

void Cursor::run(std::unique_ptr<platform::Pointer> pointer) {
  platform::nameThisThread("cursor");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, CURSOR_PERIOD, [this] { return stopping_; }))
      return;
    std::optional<CursorBounds> bounds = bounds_;
    if (!bounds)
      continue;
    lock.unlock();
    if (auto position = pointer->position())
      events_.emit("cursor", cursorPayload(*position, *bounds));
    lock.lock();
  }
}

DesktopParts sessionDesktop() {
  return DesktopParts{
      .capture = platform::makeCapturePlatform(),
      .windows = platform::makeStudioWindows({.display = {}, .mainTitle = MAIN_WINDOW_TITLE}),
      .makePointer = [] { return platform::makePointer(); },
      .hotkeyDisplay = {},
      .trayBus = {},
  };
}

Desktop::Desktop(Events& events, DesktopParts parts)
    : events_(events), parts_(std::move(parts)), cursor_(events, parts_.makePointer) {}

Desktop::~Desktop() {
  stop();
}

void Desktop::start() {
  std::vector<char> keys;
  for (const Hotkey& h : HOTKEYS)
    keys.push_back(h.key);
  // Without a desktop to register with there are simply no hotkeys, as when another program holds them.
  auto hotkeys = platform::registerHotkeys(
      keys, [this](std::size_t index) { onHotkey(index); }, parts_.hotkeyDisplay);
  auto tray = platform::makeTrayIcon({.id = TRAY_ID, .tooltip = TRAY_TOOLTIP, .busAddress = parts_.trayBus});
  if (auto* error = std::get_if<std::string>(&tray))
    std::fprintf(stderr, "bandeja: não deu para criar o ícone (%s)\n", error->c_str());
  {
    std::lock_guard lock(mutex_);
    if (auto* h = std::get_if<std::unique_ptr<platform::Hotkeys>>(&hotkeys))
      hotkeys_ = std::move(*h);
    if (auto* t = std::get_if<std::unique_ptr<platform::TrayIcon>>(&tray))
      tray_ = std::move(*t);
  }
  cursor_.start();
}

void Desktop::stop() {
  std::unique_ptr<platform::Hotkeys> hotkeys;
  std::unique_ptr<platform::TrayIcon> tray;
  {
    std::lock_guard lock(mutex_);
    hotkeys = std::move(hotkeys_);
    tray = std::move(tray_);
  }
  // Dropped outside the lock: the hotkeys' thread may be in onHotkey.
  hotkeys.reset();
  tray.reset();
  cursor_.stop();
}

void Desktop::onHotkey(std::size_t index) {
  if (index >= HOTKEYS.size())
    return;
  const Hotkey& h = HOTKEYS[index];
  // The quick capture must be usable while the studio is behind other programs: the window comes forward
  // before the page hears the key. A failure leaves the window where it was.
  if (std::string_view(h.action) == "capturar")
    parts_.windows->bringForward();
  events_.emit("hotkey", Json{{"action", h.action}, {"arg", h.arg}});
}

Json Desktop::monitors() {
  Json out = Json::array();
  auto connected = parts_.capture->connect();
  auto* connection = std::get_if<std::unique_ptr<platform::CaptureConnection>>(&connected);
  if (!connection)
    return out;
  std::vector<platform::MonitorInfo> all = (*connection)->monitors();
  const platform::MonitorInfo* primary = nullptr;
  for (const auto& m : all)
    if (m.primary && !primary)
      primary = &m;
  for (const auto& m : all) {
    const bool atPrimary = primary && m.bounds.x == primary->bounds.x && m.bounds.y == primary->bounds.y;
    out.push_back(Json{{"h", m.bounds.h},
                       {"name", m.name ? Json(toValidUtf8(*m.name)) : Json(nullptr)},
                       {"primary", atPrimary},
                       {"w", m.bounds.w},
                       {"x", m.bounds.x},
                       {"y", m.bounds.y}});
  }
  return out;
}

std::optional<std::string> Desktop::hideFromCapture(bool on) {
  return parts_.windows->excludeFromCapture(on);
}

void Desktop::bandejaDica(const std::string& texto) {
  std::lock_guard lock(mutex_);
  if (tray_)
    tray_->setTooltip(firstCharacters(toValidUtf8(texto), TOOLTIP_MAX_CHARACTERS));
}

} // namespace vp
