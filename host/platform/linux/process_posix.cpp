// Child processes with fork and exec: a new session (no controlling terminal), standard streams from
// /dev/null or pipes, every other descriptor closed, the signal dispositions a fresh program expects, and
// SIGKILL from the system when the host ends.
#include "platform/process.h"

#include "platform/linux/posix.h"
#include "platform/linux/spawn_posix.h"
#include "platform/machine.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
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
  PosixChild(pid_t pid, OwnedFd pidfd, OwnedFd input, OwnedFd output, OwnedFd error,
             std::shared_ptr<ForkThread> forker)
      : pid_(pid), pidfd_(std::move(pidfd)), input_(std::move(input)), output_(std::move(output)),
        error_(std::move(error)), forker_(std::move(forker)) {}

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

  long processId() const override { return static_cast<long>(pid_); }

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
  // The thread that forked the child: the child cannot outlive it, so it is held as long as this handle.
  std::shared_ptr<ForkThread> forker_;
};

} // namespace

std::variant<std::shared_ptr<ForkThread>, std::string> ForkThread::start() {
  std::shared_ptr<ForkThread> t(new ForkThread());
  try {
    t->thread_ = std::thread([raw = t.get()] { raw->loop(); });
  } catch (const std::system_error& e) {
    return errnoText(e.code().value());
  }
  return t;
}

ForkThread::~ForkThread() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void ForkThread::run(const std::function<void()>& work) {
  std::lock_guard turn(turn_);
  std::unique_lock guard(lock_);
  job_ = &work;
  wake_.notify_all();
  wake_.wait(guard, [this] { return job_ == nullptr; });
}

void ForkThread::loop() {
  pthread_setname_np(pthread_self(), "forker");
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || job_ != nullptr; });
    if (job_) {
      (*job_)();
      job_ = nullptr;
      wake_.notify_all();
    } else if (stopping_) {
      return;
    }
  }
}

namespace {

// Everything the child needs after fork(), prepared before it: between fork() and exec the child of a
// threaded process may only make system calls.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingFolder = nullptr;
  int sources[5] = {-1, -1, -1, -1, -1}; // placed on descriptors 0 to 4; -1 leaves that one out
  int firstClosed = 3;
  int report = -1; // the errno of a failed exec goes here
  pid_t parent = 0;
  bool endsWithHost = true;
};

[[noreturn]] void becomeChild(const ChildPlan& plan) {
  auto fail = [&plan] {
    int err = errno;
    while (::write(plan.report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // The child ends with the host; a host gone before this line is caught by the parent check.
  if (plan.endsWithHost && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent))
    fail();
  ::setsid();
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    ::sigaction(sig, &fresh, nullptr);
  for (int fd = 0; fd < 5; ++fd)
    if (plan.sources[fd] >= 0 && ::dup2(plan.sources[fd], fd) < 0)
      fail();
  if (plan.workingFolder && ::chdir(plan.workingFolder) != 0)
    fail();
  // Nothing else of the host leaks into the child, whatever other modules forgot to mark close-on-exec.
  if (::close_range(static_cast<unsigned>(plan.firstClosed), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = plan.firstClosed; fd < 65536; ++fd)
      if (fd != plan.report)
        ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail();
}

// A descriptor for the child, moved above the ones it is placed on, so that placing one never overwrites
// another.
std::variant<OwnedFd, std::string> lifted(int fd) {
  OwnedFd out(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
  if (!out)
    return errnoText(errno);
  return out;
}

} // namespace

std::variant<std::unique_ptr<ChildProcess>, std::string>
spawnChild(const ProcessSpec& spec, ControlPipes* control, std::shared_ptr<ForkThread> forker) {
  if (spec.program.empty())
    return errnoText(ENOENT);
  std::string path = spec.program;
  if (path.find('/') == std::string::npos) {
    auto found = findProgram({spec.program});
    if (!found)
      return errnoText(ENOENT);
    path = found->string();
  }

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
  if (control) {
    for (PipeEnds* ends : {&toChild, &fromChild}) {
      auto p = makePipe();
      if (auto* e = std::get_if<std::string>(&p))
        return *e;
      *ends = std::move(std::get<PipeEnds>(p));
    }
  }
  OwnedFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null)
    return errnoText(errno);

  ChildPlan plan;
  OwnedFd placed[5];
  int wanted[5] = {spec.input == ChildStdio::Pipe ? in.read.get() : null.get(),
                   spec.output == ChildStdio::Pipe ? out.write.get() : null.get(),
                   spec.error == ChildStdio::Pipe ? err.write.get() : null.get(),
                   control ? toChild.read.get() : -1, control ? fromChild.write.get() : -1};
  for (int fd = 0; fd < 5; ++fd) {
    if (wanted[fd] < 0)
      continue;
    auto up = lifted(wanted[fd]);
    if (auto* e = std::get_if<std::string>(&up))
      return *e;
    placed[fd] = std::move(std::get<OwnedFd>(up));
    plan.sources[fd] = placed[fd].get();
  }
  plan.firstClosed = control ? 5 : 3;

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

  auto report = makePipe();
  if (auto* e = std::get_if<std::string>(&report))
    return *e;
  PipeEnds& reportPipe = std::get<PipeEnds>(report);
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.workingFolder = spec.workingFolder.empty() ? nullptr : spec.workingFolder.c_str();
  plan.report = reportPipe.write.get();
  plan.parent = ::getpid();
  plan.endsWithHost = forker != nullptr;

  pid_t pid = -1;
  int forkError = 0;
  auto start = [&] {
    // No handler of the host may run in the child before its dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0)
      becomeChild(plan);
    forkError = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  };
  if (forker)
    forker->run(start);
  else
    start();
  if (pid < 0)
    return errnoText(forkError);
  reportPipe.write.reset();

  // The report pipe closes unread when exec succeeded; otherwise it carries the reason.
  int childError = 0;
  ssize_t got;
  while ((got = ::read(reportPipe.read.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof childError)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return errnoText(childError);
  }

  OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (control) {
    control->commands = std::move(toChild.write);
    control->replies = std::move(fromChild.read);
    control->errors = std::move(err.read);
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid, std::move(pidfd),
                                                                    std::move(in.write), std::move(out.read),
                                                                    std::move(err.read), std::move(forker)));
}

namespace {

class PosixLauncher final : public ProcessLauncher {
public:
  std::variant<std::unique_ptr<ChildProcess>, std::string> spawn(const ProcessSpec& spec) override {
    std::shared_ptr<ForkThread> forker;
    {
      std::lock_guard guard(lock_);
      if (!forker_) {
        auto started = ForkThread::start();
        if (auto* e = std::get_if<std::string>(&started))
          return *e;
        forker_ = std::move(std::get<std::shared_ptr<ForkThread>>(started));
      }
      forker = forker_;
    }
    return spawnChild(spec, nullptr, std::move(forker));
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

  std::mutex lock_;
  std::shared_ptr<ForkThread> forker_;
};

} // namespace

std::shared_ptr<ProcessLauncher> makeProcessLauncher() {
  return std::make_shared<PosixLauncher>();
}

} // namespace vp::platform
