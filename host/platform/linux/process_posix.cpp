// Child processes with posix_spawn: a new session (no controlling terminal), standard streams from
// /dev/null or pipes, every other descriptor closed, and the signal dispositions a fresh program expects.
#include "platform/process.h"

#include "platform/linux/posix.h"
#include "platform/linux/spawn_posix.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vp::platform {
namespace {

std::variant<PipeEnds, std::string> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return errnoText(errno);
  return PipeEnds{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

class PosixInput final : public ProcessInput {
public:
  // The write end is ours alone (the child has the read end), so it can be made non-blocking: a write waits
  // in poll() beside the cancel descriptor instead of inside write().
  explicit PosixInput(OwnedFd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0)
      ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }

  std::optional<std::string> write(std::span<const std::uint8_t> bytes) override {
    if (!fd_)
      return errnoText(EBADF);
    // A child that stopped reading must not end the host with SIGPIPE: block it for this thread while
    // writing, and take back the one this write raised.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);

    std::optional<std::string> failure;
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (cancelled_.load()) {
        failure = errnoText(ECANCELED);
        break;
      }
      ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno == EAGAIN) {
        waitWritable();
        continue;
      }
      int err = n < 0 ? errno : EIO;
      if (err == EPIPE && !wasPending) {
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      failure = errnoText(err);
      break;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return failure;
  }

  void close() override { fd_.reset(); }

  void cancel() override {
    cancelled_.store(true);
    if (wake_)
      ::eventfd_write(wake_.get(), 1);
  }

private:
  void waitWritable() {
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    // Without a cancel descriptor the flag is looked at a few times a second instead.
    ::poll(fds, wake_ ? 2 : 1, wake_ ? -1 : 100);
  }

  OwnedFd fd_;
  OwnedFd wake_;
  std::atomic<bool> cancelled_{false};
};

class PosixOutput final : public ProcessOutput {
public:
  explicit PosixOutput(OwnedFd fd) : fd_(std::move(fd)) {}
  int descriptor() const { return fd_.get(); }

  ReadResult read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n > 0)
        return {ReadResult::Kind::Data, static_cast<std::size_t>(n), {}};
      if (n == 0)
        return {ReadResult::Kind::End, 0, {}};
      if (errno == EINTR)
        continue;
      return {ReadResult::Kind::Failed, 0, errnoText(errno)};
    }
  }

private:
  OwnedFd fd_;
};

ExitStatus decodeStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

class PosixChild final : public ChildProcess {
public:
  PosixChild(pid_t pid, OwnedFd pidfd, OwnedFd input, OwnedFd output, OwnedFd error)
      : pid_(pid), pidfd_(std::move(pidfd)), input_(std::move(input)), output_(std::move(output)),
        error_(std::move(error)) {}

  ~PosixChild() override {
    // Owners wait for their children; this only collects one that has already ended.
    std::lock_guard lock(mutex_);
    reapLocked(false);
  }

  std::unique_ptr<ProcessInput> takeInput() override {
    return input_ ? std::make_unique<PosixInput>(std::move(input_)) : nullptr;
  }
  std::unique_ptr<ProcessOutput> takeOutput() override {
    return output_ ? std::make_unique<PosixOutput>(std::move(output_)) : nullptr;
  }
  std::unique_ptr<ProcessOutput> takeError() override {
    return error_ ? std::make_unique<PosixOutput>(std::move(error_)) : nullptr;
  }

  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (reapLocked(false))
          return status_;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (timeout && left.count() <= 0)
        return std::nullopt;
      if (pidfd_) {
        // The pid descriptor becomes readable when the child ends; reaping stays under the lock so that
        // kill() never signals a recycled process id.
        pollfd p{pidfd_.get(), POLLIN, 0};
        int ms = timeout ? static_cast<int>(std::min<long long>(left.count() + 1, 60000)) : -1;
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno != EINTR)
          pidfd_.reset();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  void kill() override {
    std::lock_guard lock(mutex_);
    if (reapLocked(false))
      return;
    // The child leads its own session and process group; end the group so helpers it started go too.
    if (::kill(-pid_, SIGKILL) != 0)
      ::kill(pid_, SIGKILL);
  }

  void terminate() override {
    std::lock_guard lock(mutex_);
    if (!reapLocked(false))
      ::kill(pid_, SIGTERM);
  }

private:
  // True once the child has been collected; `block` waits for it.
  bool reapLocked(bool block) {
    if (reaped_)
      return true;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
      if (r == pid_) {
        status_ = decodeStatus(status);
        reaped_ = true;
        return true;
      }
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0) {
        // Someone else collected it (SIGCHLD ignored): it has ended, its status is lost.
        status_ = ExitStatus{};
        reaped_ = true;
        return true;
      }
      return false;
    }
  }

  pid_t pid_;
  OwnedFd pidfd_;
  OwnedFd input_, output_, error_;
  std::mutex mutex_;
  bool reaped_ = false;
  ExitStatus status_;
};

} // namespace

std::variant<std::unique_ptr<ChildProcess>, std::string> spawnChild(const ProcessSpec& spec,
                                                                    ControlPipes* control) {
  if (spec.program.empty())
    return errnoText(ENOENT);
  PipeEnds in, out, err;
  for (auto [mode, ends] : {std::pair{spec.input, &in}, {spec.output, &out}, {spec.error, &err}}) {
    if (mode != ChildStdio::Pipe)
      continue;
    auto p = makePipe();
    if (auto* e = std::get_if<std::string>(&p))
      return *e;
    *ends = std::move(std::get<PipeEnds>(p));
  }
  PipeEnds toChild, fromChild;
  OwnedFd childIn, childOut;
  if (control) {
    for (PipeEnds* ends : {&toChild, &fromChild}) {
      auto p = makePipe();
      if (auto* e = std::get_if<std::string>(&p))
        return *e;
      *ends = std::move(std::get<PipeEnds>(p));
    }
    // The child's ends are first moved above the low descriptors, so that placing them on 3 and 4 can
    // never overwrite one with the other.
    childIn.reset(::fcntl(toChild.read.get(), F_DUPFD_CLOEXEC, 10));
    childOut.reset(::fcntl(fromChild.write.get(), F_DUPFD_CLOEXEC, 10));
    if (!childIn || !childOut)
      return errnoText(errno);
    toChild.read.reset();
    fromChild.write.reset();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.input == ChildStdio::Pipe)
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.output == ChildStdio::Pipe)
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (spec.error == ChildStdio::Pipe)
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (control) {
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), 4);
  }
  if (!spec.workingFolder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, spec.workingFolder.c_str());
  // Nothing else of the host leaks into the child, whatever other modules forgot to mark close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, control ? 5 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Every signal starts with its default action, whatever the host ignores or handles.
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!spec.environment.contains(std::string(entry.substr(0, entry.find('=')))))
      variables.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.environment)
    variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (auto& v : variables)
    envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return errnoText(rc);

  OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (control) {
    control->commands = std::move(toChild.write);
    control->replies = std::move(fromChild.read);
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(
      pid, std::move(pidfd), std::move(in.write), std::move(out.read), std::move(err.read)));
}

namespace {

class PosixLauncher final : public ProcessLauncher {
public:
  std::variant<std::unique_ptr<ChildProcess>, std::string> spawn(const ProcessSpec& spec) override {
    return spawnChild(spec, nullptr);
  }

  std::variant<CompletedProcess, std::string> run(const ProcessSpec& given) override {
    ProcessSpec spec = given;
    spec.input = ChildStdio::Null;
    spec.output = ChildStdio::Pipe;
    spec.error = ChildStdio::Pipe;
    auto spawned = spawn(spec);
    if (auto* e = std::get_if<std::string>(&spawned))
      return *e;
    auto& child = std::get<std::unique_ptr<ChildProcess>>(spawned);
    CompletedProcess done;
    collect(*child, done);
    done.status = *child->wait();
    return done;
  }

private:
  // Drains both outputs together so that a child filling one pipe never blocks on the other.
  static void collect(ChildProcess& child, CompletedProcess& done) {
    auto out = child.takeOutput();
    auto err = child.takeError();
    struct Source {
      std::unique_ptr<ProcessOutput> pipe;
      std::string* into;
    };
    Source sources[2] = {{std::move(out), &done.output}, {std::move(err), &done.error}};
    std::uint8_t buffer[8192];
    for (;;) {
      pollfd fds[2];
      int count = 0;
      int index[2];
      for (int i = 0; i < 2; ++i) {
        if (!sources[i].pipe)
          continue;
        fds[count] = {static_cast<PosixOutput&>(*sources[i].pipe).descriptor(), POLLIN, 0};
        index[count++] = i;
      }
      if (count == 0)
        return;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      for (int k = 0; k < count; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
          continue;
        Source& s = sources[index[k]];
        ReadResult r = s.pipe->read(buffer);
        if (r.kind == ReadResult::Kind::Data)
          s.into->append(reinterpret_cast<const char*>(buffer), r.size);
        else
          s.pipe.reset();
      }
    }
  }
};

} // namespace

std::shared_ptr<ProcessLauncher> makeProcessLauncher() {
  return std::make_shared<PosixLauncher>();
}

} // namespace vp::platform
