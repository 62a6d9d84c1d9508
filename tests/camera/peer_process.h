// Test support: a child process spoken to line by line, and a private name space for the channel's
// objects so that tests never meet each other or a real camera.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velko::test {

class PeerProcess {
public:
  // Starts `argv` with its standard input and output connected to this object.
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Sends one line and returns the answer line ("" on time-out or when the peer ended).
  std::string ask(const std::string& line, double timeoutSeconds = 30);
  // Reads one more line without sending.
  std::string readLine(double timeoutSeconds = 30);
  void kill();
  // Waits for the peer to end (killing it after the time-out); its exit code, or -1.
  int wait(double timeoutSeconds = 60);
  // The exit code once the peer has ended, without waiting; nullopt while it runs.
  std::optional<int> tryWait();
  // Closes the peer's standard input.
  void closeInput();

private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string buffer_;
};

// Sets VELKO_CAMERA_NAMESPACE to a name unique to this process and test; removes the objects left
// under it when it goes.
class ChannelNamespace {
public:
  ChannelNamespace();
  ~ChannelNamespace();
  ChannelNamespace(const ChannelNamespace&) = delete;
  ChannelNamespace& operator=(const ChannelNamespace&) = delete;
  const std::string& prefix() const { return prefix_; }

private:
  std::string prefix_;
};

double secondsSince(double start);
double now();

} // namespace velko::test
