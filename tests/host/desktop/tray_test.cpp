// The tray icon as a StatusNotifierItem on a private session bus, announced to a stand-in of the desktop's
// StatusNotifierWatcher; without a watcher, the message on standard error.
#include "private_bus.h"
#include "session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vp::test {
namespace {

// Opens a client connection to the bus at the given address, or returns null when the start fails.
// The caller owns the connection and gives it back with sd_bus_flush_close_unref, which accepts
// null.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, address.c_str());
  // Without this flag the library would treat the address as a direct link to one peer and send no
  // Hello, so names on the bus could not be requested or called.
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

// Records the items announced to it, as the desktop's watcher would before its tray shows them.
class StandInWatcher {
public:
  explicit StandInWatcher(const std::string& address) : bus_(connect(address)) {
    // The object is put on the connection before the name is requested, so whoever sees the name
    // on the bus also finds the object behind it. The chain stops at the first failure, and a null
    // bus reaches no sd-bus call here.
    ok_ = bus_ &&
          sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   VTABLE, this) >= 0 &&
          sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0;
    // A connection must not be used from two threads at once. From here until the join in the
    // destructor, this thread alone touches bus_.
    thread_ = std::thread([this] {
      while (!stop_) {
        // A positive result means something was handled and more may be queued, so the queue is
        // drained before the thread sleeps.
        if (sd_bus_process(bus_, nullptr) > 0)
          continue;
        // The limit is in microseconds: after 20 ms without traffic the loop wakes up and looks at
        // stop_ again.
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  // The thread has to be joined before the connection is released, since it may still be
  // processing or waiting on it.
  ~StandInWatcher() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  // Returns a copy made under the lock, because the bus thread can append while the test reads.
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

private:
  // Runs on the bus thread; userdata is the watcher given at registration. The string read belongs
  // to the message, so it is copied into items_. It is stored before the reply goes out, so an
  // item that waited for the reply is already in items().
  static int registerItem(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<StandInWatcher*>(userdata);
    const char* service = nullptr;
    sd_bus_message_read(m, "s", &service);
    {
      std::lock_guard lock(self->mutex_);
      self->items_.push_back(service ? service : "");
    }
    return sd_bus_reply_method_return(m, "");
  }
  // The library keeps a pointer to this table while the object is registered, so it needs static
  // storage.
  static constexpr sd_bus_vtable VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body, when the mutex and the list declared below it are already
  // built.
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> items_;
};

// The tray host's side: reads the item's properties as a tray would.
class TrayReader {
public:
  explicit TrayReader(const std::string& address) : bus_(connect(address)) {}
  ~TrayReader() { sd_bus_flush_close_unref(bus_); }

  std::string text(const std::string& service, const char* property) {
    char* value = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_get_property_string(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               property, &error, &value);
    sd_bus_error_free(&error);
    std::string out = value ? value : "<none>";
    free(value);
    return out;
  }

  // The tooltip's title, and the size of its icon.
  std::string tooltip(const std::string& service, int* iconWidth = nullptr) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string out = "<none>";
    if (sd_bus_get_property(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                            "ToolTip", &error, &reply, "(sa(iiay)ss)") >= 0 &&
        sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0) {
      const char *icon = nullptr, *title = nullptr, *description = nullptr;
      sd_bus_message_read(reply, "s", &icon);
      // Enters the list of pixmaps and then its first entry, so the width reported is that of the
      // first icon.
      if (sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0 &&
          sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
        int w = 0, h = 0;
        sd_bus_message_read(reply, "ii", &w, &h);
        if (iconWidth)
          *iconWidth = w;
        // A container can't be left while it has unread members, so the pixel bytes are skipped
        // before leaving the structure and then the array.
        sd_bus_message_skip(reply, "ay");
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
      }
      if (sd_bus_message_read(reply, "ss", &title, &description) >= 0)
        out = title;
    }
    sd_bus_error_free(&error);
    // The title points into the reply's memory, so the reply is released only after the text was
    // copied into out.
    sd_bus_message_unref(reply);
    return out;
  }

private:
  sd_bus* bus_;
};

// Finds the command by name and calls its handler directly, without a channel. The desktop lives
// on the test's stack, so the shared pointer gets a deleter that does nothing; otherwise dropping
// the commands would delete it.
CommandResult dica(vp::Desktop& desktop, const std::string& texto) {
  for (const Command& c : desktopCommands(std::shared_ptr<vp::Desktop>(&desktop, [](vp::Desktop*) {})))
    if (c.name == "bandeja_dica")
      return c.handler(Request{.name = c.name, .args = {{"texto", texto}}, .body = {}, .headers = {}});
  return unknownCommand("bandeja_dica");
}

TEST(Tray, TheIconIsAnnouncedWithItsTooltipAndBandejaDicaChangesIt) {
  TempDir dir;
  PrivateBus bus(dir);
  ASSERT_TRUE(bus.running());
  StandInWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ok());
  CollectedEvents events;
  vp::Desktop desktop(events, partsFor("", bus.address()));
  testing::internal::CaptureStderr();
  desktop.start();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("bandeja"), std::string::npos);

  // Read once, without polling: the test relies on the announcement having arrived by the time
  // start() returns.
  auto items = watcher.items();
  ASSERT_EQ(items.size(), 1u);
  TrayReader tray(bus.address());
  EXPECT_EQ(tray.text(items[0], "Id"), "pradnel");
  EXPECT_EQ(tray.text(items[0], "Status"), "Active");
  int iconWidth = 0;
  EXPECT_EQ(tray.tooltip(items[0], &iconWidth), "Vandrel Pradnel");
  EXPECT_EQ(iconWidth, 32);

  CommandResult r = dica(desktop, "Gravando · 00:12");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.json().is_null());
  std::string now;
  // The new text may show up after the command has answered, so it is polled up to 200 times, 10
  // ms apart. If it never comes, now holds the last tooltip read and the check below prints it.
  for (int i = 0; i < 200 && (now = tray.tooltip(items[0])) != "Gravando · 00:12"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(now, "Gravando · 00:12");

  // A page text longer than a tooltip holds is cut at 127 characters, never inside one.
  std::string longText;
  // Each é takes two bytes in UTF-8, so this is 130 characters in 260 bytes and the expected text
  // is 127 characters in 254 bytes. A cut at 127 bytes would instead leave 63 letters and half of
  // another.
  for (int i = 0; i < 130; ++i)
    longText += "é";
  ASSERT_TRUE(dica(desktop, longText).ok());
  std::string expected;
  for (int i = 0; i < 127; ++i)
    expected += "é";
  for (int i = 0; i < 200 && (now = tray.tooltip(items[0])) != expected; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(now, expected);
}

// The private bus runs but nobody owns the watcher's name on it, so the announcement has no
// receiver.
TEST(Tray, WithoutATrayTheMessageGoesToStandardErrorAndBandejaDicaDoesNothing) {
  TempDir dir;
  PrivateBus bus(dir);
  ASSERT_TRUE(bus.running());
  CollectedEvents events;
  vp::Desktop desktop(events, partsFor("", bus.address()));
  testing::internal::CaptureStderr();
  desktop.start();
  std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  // The reason in brackets must name the watcher, and the message must close with the bracket and
  // a line end.
  EXPECT_EQ(err.rfind("bandeja: não deu para criar o ícone (", 0), 0u) << err;
  EXPECT_NE(err.find("org.kde.StatusNotifierWatcher"), std::string::npos) << err;
  EXPECT_EQ(err.substr(err.size() - 2), ")\n");
  CommandResult r = dica(desktop, "Ao vivo");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.json().is_null());
}

} // namespace
} // namespace vp::test
