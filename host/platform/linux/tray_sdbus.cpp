// The tray icon as a StatusNotifierItem on the session bus: the item is an object of our own connection,
// announced to the desktop's org.kde.StatusNotifierWatcher. Without a watcher there is no tray to show it,
// which is the failure the caller reports. One thread serves the connection (the tray host reads the
// properties whenever it likes); the tooltip is handed to it and it signals NewToolTip.
#include "platform/tray.h"

#include "platform/linux/posix.h"
#include "platform/linux/sdbus.h"
#include "platform/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vp::platform {
namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
// announce() uses this both as the bus name and as the interface name, and onNameOwnerChanged
// compares against it.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// The longest start() holds up its caller waiting for the watcher's answer.
constexpr auto REGISTER_WAIT = std::chrono::seconds(3);
constexpr int ICON_SIZE = 32;

// The studio's icon: a blue disc with a white play mark, as ARGB32 in network byte order.
std::vector<std::uint8_t> iconPixels() {
  std::vector<std::uint8_t> out;
  out.reserve(ICON_SIZE * ICON_SIZE * 4);
  // The centre lies between pixels: c is 15.5 and r is 15, so dx and dy run from -15.5 to 15.5 in
  // whole steps and the disc comes out symmetric. In row 15, x = 0 gives 240.5, above 225, and
  // stays transparent; x = 1 gives 210.5 and is in the disc.
  const double c = (ICON_SIZE - 1) / 2.0, r = ICON_SIZE / 2.0 - 1;
  for (int y = 0; y < ICON_SIZE; ++y)
    for (int x = 0; x < ICON_SIZE; ++x) {
      const double dx = x - c, dy = y - c;
      const bool disc = dx * dx + dy * dy <= r * r;
      // The play mark: a triangle pointing right, centred on the disc.
      const bool mark = dx >= -5 && dx <= 7 && (dy < 0 ? -dy : dy) <= (7 - dx) * 0.55;
      std::array<std::uint8_t, 4> argb = {0, 0, 0, 0};
      if (disc)
        argb = mark ? std::array<std::uint8_t, 4>{255, 255, 255, 255}
                    : std::array<std::uint8_t, 4>{255, 0x15, 0x5D, 0xFC};
      out.insert(out.end(), argb.begin(), argb.end());
    }
  return out;
}

class SniTray final : public TrayIcon {
public:
  SniTray(BusPtr bus, OwnedFd wake, TrayOptions options)
      : bus_(std::move(bus)), wake_(std::move(wake)), options_(std::move(options)), icon_(iconPixels()) {
    tooltip_ = options_.tooltip;
  }

  // The thread uses the bus, the slots and the mutex, so it has to be joined before the members
  // are destroyed. This also runs when start() fails, with or without a thread.
  ~SniTray() override { stop(); }

  // Exports the item, takes its name and announces it; the error text when the desktop has no tray.
  std::optional<std::string> start() {
    // The conventional name, made unique per connection from the bus's own name for it (":1.42" → "1_42").
    const char* unique = nullptr;
    if (int r = sd_bus_get_unique_name(bus_.get(), &unique); r < 0)
      return errnoText(-r);
    std::string suffix;
    for (const char* c = unique; *c; ++c)
      if (*c != ':')
        suffix += *c == '.' ? '_' : *c;
    // Process 4321 on connection ":1.42" gets "org.kde.StatusNotifierItem-4321-1_42".
    serviceName_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + suffix;
    sd_bus_slot* raw = nullptr;
    // The object is exported and the name taken before announce(), so that a tray host can read
    // the properties as soon as it hears of the item. The callbacks get this pointer as their
    // userdata, so the tray must stay at one address while the slot lives.
    int r = sd_bus_add_object_vtable(bus_.get(), &raw, ITEM_PATH, ITEM_INTERFACE, VTABLE, this);
    if (r < 0)
      return errnoText(-r);
    objectSlot_.reset(raw);
    r = sd_bus_request_name(bus_.get(), serviceName_.c_str(), 0);
    if (r < 0)
      return errnoText(-r);
    // A tray host that starts (again) later gets the item announced anew.
    raw = nullptr;
    sd_bus_match_signal(bus_.get(), &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged, this);
    matchSlot_.reset(raw);
    // This only sends the call. The reply is handled in onRegistered, which needs serve() to be
    // running.
    if (int s = announce(); s < 0)
      return errnoText(-s);
    // An sd-bus connection must not be used by two threads at once. From here on the bus belongs
    // to this thread, and other threads reach it only through the fields under mutex_ and the
    // eventfd.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // On a timeout the answer is filled in under the lock, so a reply that comes later finds it
    // taken and changes nothing.
    if (!registered_.wait_for(lock, REGISTER_WAIT, [this] { return answer_.has_value(); }))
      answer_ = std::string("o painel não respondeu");
    if (answer_->empty())
      return std::nullopt;
    return *answer_;
  }

  // Can be called from another thread, since it leaves the bus alone. Texts set before serve()
  // looks again replace one another, and only the last is signalled.
  void setTooltip(const std::string& text) override {
    {
      std::lock_guard lock(mutex_);
      pendingTooltip_ = text;
    }
    wakeUp();
  }

private:
  // Adds one to the eventfd's counter, which keeps it readable until serve() reads it; a wake-up
  // sent while the thread is busy is therefore not lost.
  void wakeUp() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_.get(), &one, sizeof one);
  }

  // The flag is set before the wake-up, so the round that follows it sees the flag and returns. A
  // tray whose start() failed early has no thread to join.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeUp();
    if (thread_.joinable())
      thread_.join();
  }

  int announce() {
    // No slot is kept, so the pending call belongs to the connection. It is made from start()
    // before the thread exists and later from the thread itself, through onNameOwnerChanged, so
    // the two never overlap.
    return sd_bus_call_method_async(bus_.get(), nullptr, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                                    "RegisterStatusNotifierItem", onRegistered, this, "s",
                                    serviceName_.c_str());
  }

  static int onRegistered(sd_bus_message* reply, void* self, sd_bus_error*) {
    auto* tray = static_cast<SniTray*>(self);
    std::string outcome;
    // An error reply is turned into some non-empty text, the message first and then the error's
    // name, because an empty outcome means success.
    if (const sd_bus_error* e = sd_bus_message_get_error(reply))
      outcome = e->message ? e->message : e->name ? e->name : "erro do barramento";
    std::lock_guard lock(tray->mutex_);
    // Only the first answer counts, as start() waits just once; replies to later announcements are
    // dropped here.
    if (!tray->answer_) {
      tray->answer_ = outcome;
      tray->registered_.notify_all();
    }
    return 0;
  }

  static int onNameOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // The match has no filter on the name, so changes of other names arrive too. An empty new
    // owner means the watcher has left: ("", ":1.57") announces the item again, (":1.57", "") does
    // nothing.
    if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && name && after &&
        std::string_view(name) == WATCHER_NAME && *after)
      static_cast<SniTray*>(self)->announce();
    return 0;
  }

  void serve() {
    nameThisThread("bandeja");
    sd_bus* bus = bus_.get();
    for (;;) {
      int r = 0;
      // Everything pending is handled before sleeping, because messages sd-bus has already read
      // into its queue would not make the descriptor readable again. The callbacks run in here,
      // with mutex_ free for them to take.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        failed(errnoText(-r));
        return;
      }
      std::optional<std::string> tooltip;
      {
        std::lock_guard lock(mutex_);
        if (stopping_)
          return;
        // The swap leaves pendingTooltip_ unset, so each text is signalled once. tooltip_ changes
        // before the signal goes out, so a host that reads the property in response gets the new
        // text.
        tooltip.swap(pendingTooltip_);
        if (tooltip)
          tooltip_ = *tooltip;
      }
      if (tooltip) {
        sd_bus_emit_signal(bus, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", "");
        // Goes round again instead of sleeping, so that the bus is processed after the signal and
        // its poll events are asked for afresh.
        continue;
      }
      std::uint64_t timeoutUsec = UINT64_MAX;
      // The timeout is a point in time on CLOCK_MONOTONIC in microseconds, not a duration, with
      // UINT64_MAX for none; poll() wants milliseconds from now.
      sd_bus_get_timeout(bus, &timeoutUsec);
      int timeoutMs = -1;
      if (timeoutUsec != UINT64_MAX) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUsec =
            std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
        // Rounded up, so that poll() does not wake just short of the deadline and spin: 1500 µs
        // left gives 2 ms. The cap of one minute keeps the value within an int; a later deadline
        // just takes another round.
        timeoutMs =
            timeoutUsec <= nowUsec
                ? 0
                : static_cast<int>(std::min<std::uint64_t>((timeoutUsec - nowUsec + 999) / 1000, 60'000));
      }
      // The wanted events are asked for every round, since sd-bus adds POLLOUT only while it has
      // output waiting.
      std::array<pollfd, 2> fds{pollfd{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                                pollfd{wake_.get(), POLLIN, 0}};
      // A signal that interrupts the wait is no failure; both revents are still 0 and the loop
      // starts over.
      if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
        failed(errnoText(errno));
        return;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        // Reading sets the counter back to zero; left unread, it would make every later poll()
        // return at once.
        [[maybe_unused]] auto n = read(wake_.get(), &count, sizeof count);
      }
    }
  }

  // The connection broke: whoever still waits for the announcement hears why.
  void failed(const std::string& why) {
    // Ends the wait in start() at once instead of letting it run out. An answer already given
    // stays.
    std::lock_guard lock(mutex_);
    if (!answer_) {
      answer_ = why;
      registered_.notify_all();
    }
  }

  static SniTray* self(void* userdata) { return static_cast<SniTray*>(userdata); }

  // Serves five properties, told apart by name; IconName takes the last branch. Title is the
  // tooltip given at creation and does not follow setTooltip(), in keeping with its constant flag
  // in VTABLE.
  static int getText(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                     void* userdata, sd_bus_error*) {
    SniTray* t = self(userdata);
    std::string_view p(property);
    std::string value = p == "Category" ? "ApplicationStatus"
                        : p == "Id"     ? t->options_.id
                        : p == "Title"  ? t->options_.tooltip
                        : p == "Status" ? "Active"
                                        : "";
    return sd_bus_message_append(reply, "s", value.c_str());
  }

  // Writes an array holding a single image: width, height and pixels. After the first failure the
  // remaining steps are skipped and its code is returned, which both getIcon and getToolTip pass
  // on.
  int appendPixmaps(sd_bus_message* reply) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r >= 0)
      r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0)
      r = sd_bus_message_append(reply, "ii", ICON_SIZE, ICON_SIZE);
    if (r >= 0)
      r = sd_bus_message_append_array(reply, 'y', icon_.data(), icon_.size());
    if (r >= 0)
      r = sd_bus_message_close_container(reply);
    if (r >= 0)
      r = sd_bus_message_close_container(reply);
    return r;
  }

  static int getIcon(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error*) {
    return self(userdata)->appendPixmaps(reply);
  }

  static int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    SniTray* t = self(userdata);
    std::string text;
    {
      // The text is copied so that the lock is not held while the reply is built.
      std::lock_guard lock(t->mutex_);
      text = t->tooltip_;
    }
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0)
      r = sd_bus_message_append(reply, "s", "");
    if (r >= 0)
      r = t->appendPixmaps(reply);
    if (r >= 0)
      r = sd_bus_message_append(reply, "ss", text.c_str(), "");
    if (r >= 0)
      r = sd_bus_message_close_container(reply);
    return r;
  }

  static int getWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }

  static int getItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    // sd-bus reads a "b" argument as an int, so 0 is false.
    return sd_bus_message_append(reply, "b", 0);
  }

  // The icon has no menu and reacts to no clicks.
  static int ignoreClick(sd_bus_message* m, void*, sd_bus_error*) {
    // The arguments are not read, but the empty reply still lets the caller's method call finish.
    return sd_bus_reply_method_return(m, "");
  }

  // The offset of 0 in each property hands the getters the userdata unchanged, which self() relies
  // on. ToolTip alone lacks the constant flag, because it changes while the item is exported.
  static constexpr sd_bus_vtable VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getIcon, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("WindowId", "i", getWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ItemIsMenu", "b", getItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", getToolTip, 0, 0),
      SD_BUS_METHOD("Activate", "ii", "", ignoreClick, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", ignoreClick, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ContextMenu", "ii", "", ignoreClick, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Scroll", "is", "", ignoreClick, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_VTABLE_END};

  // Declared before the slots, so it is destroyed after them.
  BusPtr bus_;
  OwnedFd wake_;
  const TrayOptions options_;
  BusSlotPtr objectSlot_;
  BusSlotPtr matchSlot_;
  std::string serviceName_;
  const std::vector<std::uint8_t> icon_;
  std::thread thread_;

  // Guards the fields below it, which the caller's threads share with serve().
  std::mutex mutex_;
  std::condition_variable registered_;
  std::optional<std::string> answer_; // empty text: announced
  std::string tooltip_;
  // Unset means nothing to signal; an empty text is still a new tooltip.
  std::optional<std::string> pendingTooltip_;
  bool stopping_ = false;
};

} // namespace

// Blocks until the watcher answers, the connection fails or REGISTER_WAIT is over.
std::variant<std::unique_ptr<TrayIcon>, std::string> makeTrayIcon(TrayOptions options) {
  BusPtr bus = openBus(options.busAddress);
  if (!bus)
    return std::string("sem barramento de sessão");
  // Non-blocking, so that neither wakeUp() nor the read in serve() can get stuck on it.
  OwnedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake)
    return errnoText(errno);
  auto tray = std::make_unique<SniTray>(std::move(bus), std::move(wake), std::move(options));
  // When this fails, leaving the function destroys the tray, which joins its thread and closes the
  // connection.
  if (auto error = tray->start())
    return *error;
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

} // namespace vp::platform
