/*
 * Runs a child process over two pipes and trades single lines of text with it. A request is
 * written whole, then the answer is gathered in buffer_ until a newline arrives or time runs out.
 * pid_ is positive only while there is a child to collect; each place that reaps it sets -1, so it
 * is never waited for or signalled twice. The child gets its environment when it is spawned, so a
 * ChannelNamespace has to exist before the peers that should share it.
 */
#include "peer_process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velko::test {

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies made on 0 and 1 lose
  // the flag. A child holding the write end of its own input would never see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
    pid_ = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  toPeer_ = in[1];
  fromPeer_ = out[0];
}

PeerProcess::~PeerProcess() {
  if (toPeer_ >= 0) {
    ::close(toPeer_);
  }
  if (pid_ > 0) {
    // Give a peer the chance to end on its own (its standard input closed), then make sure.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(10000);
    }
  }
  kill();
  if (fromPeer_ >= 0) {
    ::close(fromPeer_);
  }
}

std::string PeerProcess::ask(const std::string& line, double timeoutSeconds) {
  const std::string text = line + "\n";
  if (toPeer_ < 0 || ::write(toPeer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return "";
  }
  return readLine(timeoutSeconds);
}

std::string PeerProcess::readLine(double timeoutSeconds) {
  const double start = now();
  for (;;) {
    // One read can bring several lines. The rest stays in buffer_, and the next call returns it
    // without polling.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string result = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!result.empty() && result.back() == '\r') {
        result.pop_back();
      }
      return result;
    }
    const double left = timeoutSeconds - secondsSince(start);
    if (left <= 0 || fromPeer_ < 0) {
      return "";
    }
    pollfd p{fromPeer_, POLLIN, 0};
    // The added millisecond rounds up: with 0.4 ms left the cast gives 0, and poll would return at
    // once and spin. A time-out or error goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
    if (n <= 0) {
      return "";
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int PeerProcess::wait(double timeoutSeconds) {
  const double start = now();
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (secondsSince(start) > timeoutSeconds) {
      kill();
      return -1;
    }
    ::usleep(10000);
  }
  return -1;
}

// The exit code is handed out once. After that, or if the child never started, the answer is -1,
// the same as for a death by signal.
std::optional<int> PeerProcess::tryWait() {
  if (pid_ <= 0) {
    return -1;
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) {
    return std::nullopt;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PeerProcess::closeInput() {
  if (toPeer_ >= 0) {
    ::close(toPeer_);
    toPeer_ = -1;
  }
}

void PeerProcess::kill() {
  // The guard matters beyond tidiness: signalling process -1 would reach every process this user
  // may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

ChannelNamespace::ChannelNamespace() {
  // The process id separates test programs running side by side, the counter separates fixtures
  // within one.
  static std::atomic<int> counter{0};
  prefix_ = "velko-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
  ::setenv("VELKO_CAMERA_NAMESPACE", prefix_.c_str(), 1);
}

ChannelNamespace::~ChannelNamespace() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    // Matches at position 0 only. The prefix ends in a dash, so counter 1 does not also remove the
    // objects of counter 10.
    if (name.rfind(prefix_, 0) == 0) {
      ::shm_unlink(("/" + name).c_str());
    }
  }
  ::unsetenv("VELKO_CAMERA_NAMESPACE");
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double secondsSince(double start) {
  return now() - start;
}

} // namespace velko::test
