/*
 * Starts a dbus-daemon on a socket in a test's temporary folder and stops it again, so bus tests
 * do not touch the user's session. The constructor writes the configuration, spawns the daemon and
 * polls with short connections, sleeping about three seconds in total at most. It reports no
 * failure itself, so tests check running() and accepts() before they use address(). The TempDir
 * must outlive the object, because the socket lies in it.
 */
#pragma once
// A dbus-daemon of our own for tests of what the host does on the session bus: the folder portal, the tray.
#include "support.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vp::test {

// A dbus-daemon of our own, listening on a socket in a temporary folder.
class PrivateBus {
public:
  explicit PrivateBus(const TempDir& dir) {
    auto socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    auto config = dir / "bus.conf";
    writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>" +
                          address_ +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                          "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
    std::string configArg = "--config-file=" + config.string();
    std::vector<std::string> args = {"dbus-daemon", configArg, "--nofork", "--nopidfile"};
    // These pointers refer into args, which therefore must stay unchanged until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns an error number rather than -1; a pid of -1 then makes the destructor
    // skip the kill.
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once a client can connect and say hello.
    for (int i = 0; i < 300 && pid_ > 0 && !accepts(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      // Collects the ended daemon so that no zombie stays behind.
      waitpid(pid_, &status, 0);
    }
  }
  // Tells only that the spawn succeeded, not that the daemon is still alive.
  bool running() const { return pid_ > 0; }

  bool accepts() const {
    sd_bus* b = nullptr;
    if (sd_bus_new(&b) < 0)
      return false;
    bool ok = sd_bus_set_address(b, address_.c_str()) >= 0 && sd_bus_set_bus_client(b, 1) >= 0 &&
              sd_bus_start(b) >= 0;
    const char* unique = nullptr;
    // Starting only begins the connection; asking for the unique name waits for the daemon's
    // answer to the hello.
    ok = ok && sd_bus_get_unique_name(b, &unique) >= 0;
    sd_bus_flush_close_unref(b);
    return ok;
  }
  const std::string& address() const { return address_; }

private:
  std::string address_;
  pid_t pid_ = -1;
};

} // namespace vp::test
