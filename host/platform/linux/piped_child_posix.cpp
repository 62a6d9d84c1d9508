// The browser's child process: started by the platform's one launcher with its two control pipes, which the
// event loop then drives.
#include "platform/browser_process.h"

#include "platform/linux/spawn_posix.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>

namespace vp::platform {
namespace {

// Callback-based reads and queued writes over one descriptor. The write completion reaches queue_
// through `this`, so the pipe has to exist when it runs.
class DescriptorPipe final : public AsyncPipe {
public:
  DescriptorPipe(boost::asio::io_context& loop, OwnedFd fd) : stream_(loop, fd.release()) {}

  void write(std::shared_ptr<const std::string> bytes, std::function<void(bool ok)> done) override {
    queue_.push_back({std::move(bytes), std::move(done)});
    // A first entry starts the writing; later ones wait for the completion handler, because
    // overlapping async_write calls on one stream could mix their bytes.
    if (queue_.size() == 1)
      doWrite();
  }

  // The view passed to got points into readBuffer_, so it holds only until the next read starts.
  // End of file, a failure and a cancelled read all arrive as ended with no bytes.
  void readSome(std::function<void(std::string_view bytes, bool ended)> got) override {
    stream_.async_read_some(boost::asio::buffer(readBuffer_),
                            [this, got = std::move(got)](boost::system::error_code ec, std::size_t n) {
                              if (ec)
                                got({}, true);
                              else
                                got(std::string_view(readBuffer_.data(), n), false);
                            });
  }

  // Closing cancels what is outstanding, and the handlers still run, with an error; writes left in
  // the queue then fail in turn on the closed stream.
  void close() override {
    boost::system::error_code ec;
    stream_.close(ec);
  }

private:
  // The entry owns a share of the bytes, which must stay valid until async_write completes, so it
  // is popped only then.
  struct Pending {
    std::shared_ptr<const std::string> bytes;
    std::function<void(bool)> done;
  };
  void doWrite() {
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
  LinuxPipedChild(boost::asio::io_context& loop, std::unique_ptr<ChildProcess> child, ControlPipes pipes,
                  OwnedFd errors)
      : child_(std::move(child)), commands_(loop, std::move(pipes.commands)),
        replies_(loop, std::move(pipes.replies)), errors_(loop, std::move(errors)) {}
  // Can block the calling thread for about 7 seconds: 2 after the polite request and 5 after the
  // kill.
  ~LinuxPipedChild() override {
    if (!exitCode_)
      terminate(std::chrono::milliseconds(2000));
  }

  AsyncPipe& commands() override { return commands_; }
  AsyncPipe& replies() override { return replies_; }
  AsyncPipe& errors() override { return errors_; }
  long processId() const override { return child_->processId(); }

  std::optional<int> wait(std::chrono::milliseconds timeout) override {
    if (exitCode_)
      return exitCode_;
    // An empty result means the child was still running at the timeout. Otherwise exit code 3
    // stays 3, and death by signal 9 becomes 128 + 9 = 137. The code is stored, so later calls
    // return at once.
    auto status = child_->wait(timeout);
    if (!status)
      return std::nullopt;
    // A status lost to someone else's reaping counts as -1.
    exitCode_ = status->exited ? status->code : status->signal ? 128 + status->signal : -1;
    return exitCode_;
  }

  void terminate(std::chrono::milliseconds grace) override {
    if (wait(std::chrono::milliseconds(0)))
      return;
    child_->terminate();
    if (wait(grace))
      return;
    // Unlike terminate(), which signals the child alone, kill() aims at its whole process group.
    // The wait after it collects the child and records its code.
    child_->kill();
    wait(std::chrono::milliseconds(5000));
  }

private:
  std::unique_ptr<ChildProcess> child_;
  DescriptorPipe commands_;
  DescriptorPipe replies_;
  DescriptorPipe errors_;
  std::optional<int> exitCode_;
};

} // namespace

std::variant<std::unique_ptr<PipedChild>, std::string>
launchPipedChild(boost::asio::io_context& loop, const std::string& program,
                 const std::vector<std::string>& args) {
  // The system kills the child when the thread that forked it ends, so this child gets a forking
  // thread of its own, held by its process handle.
  auto forker = ForkThread::start();
  if (auto* error = std::get_if<std::string>(&forker))
    return program + ": " + *error;
  ControlPipes pipes;
  auto spawned = spawnChild(ProcessSpec{.program = program,
                                        .args = args,
                                        .input = ChildStdio::Null,
                                        .output = ChildStdio::Null,
                                        .error = ChildStdio::Pipe,
                                        .environment = {},
                                        .workingFolder = {}},
                            &pipes, std::move(std::get<std::shared_ptr<ForkThread>>(forker)));
  if (auto* error = std::get_if<std::string>(&spawned))
    return program + ": " + *error;
  // Given control pipes, spawnChild() puts the read end of the error stream in pipes.errors
  // instead of leaving it for takeError(). It is taken out before pipes is moved on as a whole.
  OwnedFd errors = std::move(pipes.errors);
  return std::unique_ptr<PipedChild>(
      std::make_unique<LinuxPipedChild>(loop, std::move(std::get<std::unique_ptr<ChildProcess>>(spawned)),
                                        std::move(pipes), std::move(errors)));
}

} // namespace vp::platform
