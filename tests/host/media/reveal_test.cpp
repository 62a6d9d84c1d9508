// Revealing a file: the file manager's ShowItems on the session bus, else the folder opened.
#include "media_support.h"

#include <atomic>
#include <systemd/sd-bus.h>

namespace vp::test {
namespace {

using namespace std::chrono_literals;

// A private bus with a stand-in file manager that records the URIs it was asked to show.
class StandInFileManager {
public:
  // Starts a dbus-daemon on a socket in the temporary folder, connects to it, claims the file
  // manager's name and then serves calls on a thread. A failing step returns early with ready_
  // still false, so a test must check ready() first; the destructor copes with whichever parts
  // were set up.
  StandInFileManager() {
    fs::path socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    auto spawned = platform::makeProcessLauncher()->spawn(
        {"dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address_}});
    if (!std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(spawned))
      return;
    daemon_ = std::move(std::get<std::unique_ptr<platform::ChildProcess>>(spawned));
    // The daemon listens a moment after it starts; connect once it answers.
    for (int i = 0; i < 500 && !bus_; ++i) {
      // The socket file can appear before the daemon answers, so a connection that fails to start
      // is thrown away and the next round begins with a new bus object.
      if (fs::exists(socket) && sd_bus_new(&bus_) >= 0) {
        if (sd_bus_set_address(bus_, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus_, 1) >= 0 &&
            sd_bus_start(bus_) >= 0)
          break;
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!bus_)
      return;
    // The object is registered before the name is claimed, so a caller who sees the name also
    // finds the method. The this pointer comes back to showItems as its self argument.
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1",
                                 "org.freedesktop.FileManager1", VTABLE, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) < 0)
      return;
    ready_ = true;
    // From here until the join in the destructor only this thread uses bus_, since an sd-bus
    // connection must not be used by two threads at once.
    loop_ = std::thread([this] {
      while (!stop_) {
        // A positive result means there may be more to handle, so the loop goes straight on. Zero
        // means idle: it waits at most 50 ms, which bounds how long the destructor waits for stop_
        // to be noticed.
        int r = sd_bus_process(bus_, nullptr);
        if (r == 0)
          sd_bus_wait(bus_, 50'000);
        else if (r < 0)
          break;
      }
    });
  }
  // The order matters: the thread is joined before its bus is closed, and the daemon is killed
  // last and then reaped.
  ~StandInFileManager() {
    stop_ = true;
    if (loop_.joinable())
      loop_.join();
    if (bus_)
      sd_bus_flush_close_unref(bus_);
    if (daemon_) {
      daemon_->kill();
      daemon_->wait();
    }
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  // Returns a copy under the lock, because the bus thread may be appending at the same moment.
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

private:
  // Runs on the bus thread. It reads the array of URIs, copying each because the pointers belong
  // to the message, and leaves the second argument unread. The lock covers only the append, not
  // the reply.
  static int showItems(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<StandInFileManager*>(self);
    std::vector<std::string> uris;
    if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
      const char* uri = nullptr;
      while (sd_bus_message_read(m, "s", &uri) > 0)
        uris.push_back(uri);
      sd_bus_message_exit_container(m);
    }
    {
      std::lock_guard lock(me->mutex_);
      me->shown_.insert(me->shown_.end(), uris.begin(), uris.end());
    }
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ShowItems", "ass", "", showItems, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  TempDir dir_;
  std::string address_;
  std::unique_ptr<platform::ChildProcess> daemon_;
  sd_bus* bus_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  bool ready_ = false;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

struct RevealTest : ::testing::Test {
  TempDir dir;
  fs::path opened = dir.path() / "opened.txt";
  // Writes its arguments one per line, so the file's existence shows the opener ran and its
  // content shows what it was given.
  fs::path opener = writeScript(dir.path() / "opener", "printf '%s\\n' \"$@\" > '" + opened.string() + "'");
  FakeSettings settings;
  RecordedEvents events;
};

TEST_F(RevealTest, FileManagerOnTheBusShowsTheFileSelected) {
  StandInFileManager fileManager;
  ASSERT_TRUE(fileManager.ready());
  Media media(
      settings, events, nullptr,
      platform::makeFileManager(platform::makeProcessLauncher(), {fileManager.address(), opener.string()}));
  auto before = std::chrono::steady_clock::now();
  // The handlers want shared ownership but media lives on the stack, so the deleter does nothing.
  for (const auto& c : mediaCommands(std::shared_ptr<Media>(&media, [](Media*) {})))
    if (c.name == "rec_reveal")
      EXPECT_TRUE(c.handler(Request{"rec_reveal", {{"file", "/tmp/Minhas Gravações/Pradnel 1.mp4"}}, {}, {}})
                      .json()
                      .is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The request is handled on another thread after the command has answered, so the result is
  // polled for up to five seconds.
  for (int i = 0; i < 500 && fileManager.shown().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fileManager.shown(),
            std::vector<std::string>{"file:///tmp/Minhas%20Grava%C3%A7%C3%B5es/Pradnel%201.mp4"});
  // Leaves time for an opener started by mistake to write its file before its absence is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(opened));
}

TEST_F(RevealTest, WithoutAFileManagerTheFolderIsOpened) {
  // No socket exists at this address, so the bus cannot be reached and revealing falls back to the
  // opener.
  Media media(settings, events, nullptr,
              platform::makeFileManager(platform::makeProcessLauncher(),
                                        {"unix:path=" + (dir.path() / "no-bus").string(), opener.string()}));
  fs::path file = dir.path() / "pasta com espaço" / "Pradnel 2.mkv";
  media.reveal(file.string());
  // The shell creates the file before printf fills it, so the loop waits for content and not just
  // for the file.
  for (int i = 0; i < 500 && readFile(opened).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readFile(opened), file.parent_path().string() + "\n");
}

} // namespace
} // namespace vp::test
