#pragma once
// The one place the POSIX platform starts programs: the process launcher and the browser's piped child both
// come through here.
#include "platform/linux/posix.h"
#include "platform/process.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

namespace vp::platform {

// The thread children are started from. Every child asks the kernel for SIGKILL when its parent ends, so
// that nothing the host started outlives it however it ends (a crash or SIGKILL included); but the kernel
// counts the thread that forked as the parent, not the process. Children are therefore forked here, on a
// thread that lives as long as the launcher and every child it started hold it.
class ForkThread {
public:
  static std::variant<std::shared_ptr<ForkThread>, std::string> start();
  ~ForkThread();
  ForkThread(const ForkThread&) = delete;
  ForkThread& operator=(const ForkThread&) = delete;

  // Runs `work` on the thread and waits for it; callers take turns.
  void run(const std::function<void()>& work);

private:
  ForkThread() = default;
  void loop();

  std::mutex turn_;
  std::mutex lock_;
  std::condition_variable wake_;
  const std::function<void()>* job_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;
};

// The host's ends of the two extra pipes a child driven over pipes gets: the child reads descriptor 3
// (what the host writes into `commands`) and writes descriptor 4 (what the host reads from `replies`). A
// piped error output comes here too, for the event loop to read.
struct ControlPipes {
  OwnedFd commands;
  OwnedFd replies;
  OwnedFd errors;
};

// Starts the child as ProcessSpec says, forked on `forker`: its own session, the signal dispositions a fresh
// program expects, no descriptor of the host but the ones asked for, and SIGKILL when the host ends. With
// `control`, descriptors 3 and 4 are set up too. The child keeps `forker` alive. Without a forker the child
// is started from the calling thread and outlives the host: only for the update installer, which replaces the
// program after it has ended.
std::variant<std::unique_ptr<ChildProcess>, std::string>
spawnChild(const ProcessSpec& spec, ControlPipes* control, std::shared_ptr<ForkThread> forker);

} // namespace vp::platform
