// The folder picker against a stand-in desktop portal on a private, real D-Bus session bus.
#include "platform/folder_picker.h"
#include "private_bus.h"
#include "support.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vp::platform {
namespace {

using test::PrivateBus;

// Answers FileChooser.OpenFile like the desktop portal: replies with the request path, then sends the
// request's Response signal with the configured outcome.
class StandInPortal {
public:
  // Zero sends the uri as the chosen folder; any other value goes out with an empty result. Set
  // both fields before calling pick(), because openFile reads them on the portal's thread without
  // taking lock_.
  std::uint32_t response = 0;
  std::string uri;

  struct Seen {
    bool directory = false;
    std::string currentFolder; // the bytes, with their final NUL
    std::string title;
    int calls = 0;
  };

  // The object is added before the name is requested, so a caller that finds the name also finds
  // the FileChooser. A failing step skips the later ones and leaves ok_ false, which tests check
  // before they go on.
  explicit StandInPortal(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                   "org.freedesktop.portal.FileChooser", VTABLE, this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) >= 0;
    // From here on this thread does the bus work, including the calls to openFile; an sd-bus
    // connection must not be used by two threads at once.
    thread_ = std::thread([this] {
      while (!stop_) {
        // A positive result means something was handled and more may be queued, so waiting now
        // could delay it.
        if (sd_bus_process(bus_, nullptr) > 0)
          continue;
        // The wait is in microseconds: at most 20 ms pass before the loop looks at stop_ again.
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  // The thread must be joined before the connection is released, since its loop still uses bus_.
  ~StandInPortal() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  Seen seen() {
    std::lock_guard g(lock_);
    return seen_;
  }

private:
  // Called from sd_bus_process on the portal's thread. Arguments have to be read in the order of
  // the signature: two strings, then the options dictionary. The findings are gathered in a local
  // Seen and published under lock_ before the reply, so a test whose pick() has returned sees
  // them.
  static int openFile(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<StandInPortal*>(userdata);
    const char *parent = nullptr, *title = nullptr;
    sd_bus_message_read(m, "ss", &parent, &title);
    Seen seen;
    seen.title = title;
    std::string token = "t";
    sd_bus_message_enter_container(m, 'a', "{sv}");
    // Entering returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      std::string k = key;
      if (k == "directory") {
        // sd-bus writes a D-Bus boolean as an int, so a bool variable would be too small for it.
        int b = 0;
        sd_bus_message_read(m, "v", "b", &b);
        seen.directory = b;
      } else if (k == "handle_token") {
        const char* t = nullptr;
        sd_bus_message_read(m, "v", "s", &t);
        token = t;
      } else if (k == "current_folder") {
        // A byte array inside a variant is entered by hand. The data pointer refers to memory of
        // the message, so the bytes are copied, with an explicit size that keeps the final NUL.
        sd_bus_message_enter_container(m, 'v', "ay");
        const void* data = nullptr;
        size_t size = 0;
        sd_bus_message_read_array(m, 'y', &data, &size);
        seen.currentFolder.assign(static_cast<const char*>(data), size);
        sd_bus_message_exit_container(m);
      } else {
        // Each value must be consumed, even an unknown one, or leaving the dictionary entry would
        // fail.
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    {
      std::lock_guard g(self->lock_);
      // The count is carried over because the assignment below replaces the whole record.
      seen.calls = self->seen_.calls + 1;
      self->seen_ = seen;
    }
    // Builds the request path from the caller's unique name: ":1.42" loses its colon and becomes
    // "1_42", so token "t" gives ".../request/1_42/t".
    std::string sender = sd_bus_message_get_sender(m) + 1;
    for (char& c : sender)
      if (c == '.')
        c = '_';
    std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    sd_bus_reply_method_return(m, "o", path.c_str());
    // In the variadic arguments, 2 is the number of dictionary entries, 0 the length of the empty
    // choices list and 1 the number of uris. The signal follows the method reply on the same
    // connection, so the caller receives them in that order.
    if (self->response == 0)
      sd_bus_emit_signal(self->bus_, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 0u,
                         2, "choices", "a(ss)", 0, "uris", "as", 1, self->uri.c_str());
    else
      sd_bus_emit_signal(self->bus_, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}",
                         self->response, 0);
    return 1;
  }

  // sd-bus compares a call with the "ssa{sv}" signature before it calls openFile, and passes the
  // `this` given at registration as userdata.
  static constexpr sd_bus_vtable VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", openFile, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_ = false;
  std::mutex lock_;
  Seen seen_;
  std::thread thread_;
};

class PortalTest : public ::testing::Test {
protected:
  test::TempDir dir;
  // Declared after dir, so the daemon is stopped before its folder goes away.
  PrivateBus bus{dir};
  std::filesystem::path zenity = dir / "zenity";

  void SetUp() override {
    ASSERT_TRUE(bus.running() && bus.accepts());
    // A zenity that leaves a mark, to tell whether the picker fell back to it.
    test::writeFile(zenity, "#!/bin/sh\ntouch \"$(dirname \"$0\")/zenity-usado\"\necho /da/zenity\n");
    chmod(zenity.c_str(), 0755);
  }
  bool zenityUsed() { return std::filesystem::exists(dir / "zenity-usado"); }
};

TEST_F(PortalTest, ChosenFolderComesFromThePortalAsAPath) {
  StandInPortal portal(bus.address());
  ASSERT_TRUE(portal.ok());
  // The percent codes are UTF-8 bytes: %C3%A7 is ç, %C3%B5 is õ and %20 a space.
  portal.uri = "file:///srv/grava%C3%A7%C3%B5es/nova%20pasta";
  auto picker = makeFolderPicker({bus.address(), zenity.string()});
  EXPECT_EQ(picker->pick("/home/ana/Vídeos/Vandrel Pradnel"), "/srv/gravações/nova pasta");
  auto seen = portal.seen();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.directory);
  // The NUL is added separately because a string built from a literal stops before it.
  EXPECT_EQ(seen.currentFolder, std::string("/home/ana/Vídeos/Vandrel Pradnel") + '\0');
  EXPECT_FALSE(zenityUsed());
}

TEST_F(PortalTest, CancelInThePortalAnswersNullWithoutASecondDialog) {
  StandInPortal portal(bus.address());
  ASSERT_TRUE(portal.ok());
  // Any nonzero response means no folder, and it must not be taken for a missing portal.
  for (std::uint32_t response : {1u, 2u}) {
    portal.response = response;
    EXPECT_EQ(makeFolderPicker({bus.address(), zenity.string()})->pick("/tmp"), std::nullopt);
  }
  EXPECT_FALSE(zenityUsed());
}

TEST_F(PortalTest, BusWithoutAPortalFallsBackToZenity) {
  EXPECT_EQ(makeFolderPicker({bus.address(), zenity.string()})->pick("/tmp"), "/da/zenity");
  EXPECT_TRUE(zenityUsed());
}

} // namespace
} // namespace vp::platform
