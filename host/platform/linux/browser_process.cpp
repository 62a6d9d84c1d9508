/*
 * Starts a program with two pipes for talking to it and looks after the process until it is
 * reaped. launchPipedChild makes the pipes, gives the child its ends as descriptors 3 and 4 and
 * hands the other ends to a LinuxPipedChild, which wraps each in a DescriptorPipe on the caller's
 * io_context. Pipe callbacks run only while that loop runs. Waiting and terminating do without the
 * loop: they poll waitpid and block the calling thread.
 */
#include "platform/browser_process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vp::platform {
namespace {

// Sole owner of a descriptor, -1 meaning none. A move leaves -1 behind, so the number is closed
// once, also on the early returns of launchPipedChild.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

class DescriptorPipe final : public AsyncPipe {
public:
  DescriptorPipe(boost::asio::io_context& loop, Fd fd) : stream_(loop, fd.release()) {}

  void write(std::shared_ptr<const std::string> bytes, std::function<void(bool ok)> done) override {
    queue_.push_back({std::move(bytes), std::move(done)});
    if (queue_.size() == 1)
      doWrite();
  }

  void readSome(std::function<void(std::string_view bytes, bool ended)> got) override {
    stream_.async_read_some(boost::asio::buffer(readBuffer_),
                            [this, got = std::move(got)](boost::system::error_code ec, std::size_t n) {
                              // End of file and a read error look the same to the caller. The view
                              // handed over below points into readBuffer_, which the next read
                              // overwrites.
                              if (ec)
                                got({}, true);
                              else
                                got(std::string_view(readBuffer_.data(), n), false);
                            });
  }

  void close() override {
    boost::system::error_code ec;
    stream_.close(ec);
  }

private:
  struct Pending {
    std::shared_ptr<const std::string> bytes;
    std::function<void(bool)> done;
  };
  void doWrite() {
    // The entry stays queued during the write because it keeps the string alive that asio sends
    // from.
    boost::asio::async_write(stream_, boost::asio::buffer(*queue_.front().bytes),
                             [this](boost::system::error_code ec, std::size_t) {
                               auto done = std::move(queue_.front().done);
                               queue_.pop_front();
                               if (done)
                                 done(!ec);
                               if (!queue_.empty())
                                 doWrite();
                             });
  }

  boost::asio::posix::stream_descriptor stream_;
  std::deque<Pending> queue_;
  std::array<char, 64 * 1024> readBuffer_;
};

class LinuxPipedChild final : public PipedChild {
public:
  LinuxPipedChild(boost::asio::io_context& loop, pid_t pid, Fd commandsOut, Fd repliesIn)
      : pid_(pid), commands_(loop, std::move(commandsOut)), replies_(loop, std::move(repliesIn)) {}
  // May block for up to 2 s after SIGTERM and 5 s more after SIGKILL. The pipes are members, so
  // they are still open meanwhile.
  ~LinuxPipedChild() override {
    if (!exitCode_)
      terminate(std::chrono::milliseconds(2000));
  }

  AsyncPipe& commands() override { return commands_; }
  AsyncPipe& replies() override { return replies_; }

  // Asks at least once, even with a timeout of 0, then every 10 ms. The result is kept because a
  // child can be reaped only once and its pid may be reused afterwards.
  std::optional<int> wait(std::chrono::milliseconds timeout) override {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (exitCode_)
        return exitCode_;
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // As in a shell, death by a signal gives 128 plus its number: SIGKILL (9) becomes 137.
        exitCode_ =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return exitCode_;
      }
      if (r < 0 && errno != EINTR) {
        exitCode_ = -1; // not our child any more (already reaped elsewhere)
        return exitCode_;
      }
      if (std::chrono::steady_clock::now() >= until)
        return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void terminate(std::chrono::milliseconds grace) override {
    // Reaping first means no signal is sent to a pid that has already been given up.
    if (wait(std::chrono::milliseconds(0)))
      return;
    ::kill(pid_, SIGTERM);
    if (wait(grace))
      return;
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(5000));
  }

private:
  pid_t pid_;
  DescriptorPipe commands_;
  DescriptorPipe replies_;
  std::optional<int> exitCode_;
};

} // namespace

std::variant<std::unique_ptr<PipedChild>, std::string>
launchPipedChild(boost::asio::io_context& loop, const std::string& program,
                 const std::vector<std::string>& args) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0)
    return errnoText("pipe", errno);
  Fd toChildRead(toChild[0]), toChildWrite(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) != 0)
    return errnoText("pipe", errno);
  Fd fromChildRead(fromChild[0]), fromChildWrite(fromChild[1]);

  // The child's ends are first moved above the low descriptors, so that placing them on 3 and 4 can never
  // overwrite one with the other.
  Fd childIn(::fcntl(toChildRead.get(), F_DUPFD_CLOEXEC, 10));
  Fd childOut(::fcntl(fromChildWrite.get(), F_DUPFD_CLOEXEC, 10));
  if (childIn.get() < 0 || childOut.get() < 0)
    return errnoText("fcntl", errno);
  // While the parent holds a write end of fromChild, its reads cannot see the child's exit as end
  // of file. The duplicates close when this function returns.
  toChildRead.reset();
  fromChildWrite.reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 leaves close-on-exec off on the new number, so 3 (commands in) and 4 (replies out)
  // survive the exec.
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The signal mask and ignored signals would otherwise be inherited through the exec.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return errnoText(program.c_str(), rc);
  return std::unique_ptr<PipedChild>(
      std::make_unique<LinuxPipedChild>(loop, pid, std::move(toChildWrite), std::move(fromChildRead)));
}

} // namespace vp::platform
