#pragma once
// The virtual camera bridge: starts the camera library's sender on a worker thread of its own, hands the page
// the shared buffer tagged `vcam`, and passes each committed frame to the camera through a one-frame queue;
// also tells whether the camera is installed and starts its installer.
#include "command.h"
#include "json.h"
#include "module.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "services.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vp {

inline constexpr const char* VCAM_MULTIPLE_OF_4 = "A resolução precisa ser múltipla de 4.";
inline constexpr const char* VCAM_NOT_INSTALLED = "A câmera \"Velko\" não está instalada.";
inline constexpr const char* VCAM_INVALID_LIBRARY = "DLL da câmera inválida";
inline constexpr const char* VCAM_IN_USE = "A câmera \"Velko\" já está em uso por outro Velko aberto.";
inline constexpr const char* VCAM_WORKER_CLOSED = "o canal do trabalhador da câmera foi fechado";
inline constexpr const char* VCAM_STOPPED = "câmera parada";

// The bounded queue between the commands and the camera worker: at most one owned frame waits. The sending
// end belongs to the `Vcam` slot, the receiving end to the worker; either going away closes the queue.
class FrameQueue;

class FrameSender {
public:
  enum class Put { Queued, Full, Closed };
  explicit FrameSender(std::shared_ptr<FrameQueue> queue);
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&& other) noexcept;
  ~FrameSender();
  // Never waits: a frame that does not fit, or that nobody will take any more, is dropped.
  Put tryPut(std::vector<std::uint8_t> frame);

private:
  void release();
  std::shared_ptr<FrameQueue> queue_;
};

class FrameReceiver {
public:
  explicit FrameReceiver(std::shared_ptr<FrameQueue> queue);
  FrameReceiver(FrameReceiver&&) noexcept = default;
  ~FrameReceiver();
  // Waits without limit for the next frame; nullopt once the sending end is gone.
  std::optional<std::vector<std::uint8_t>> next();

private:
  std::shared_ptr<FrameQueue> queue_;
};

// A fresh queue's two ends.
std::pair<FrameSender, FrameReceiver> makeFrameQueue();

class Vcam {
public:
  struct Options {
    platform::Environment environment = platform::processEnvironment();
    // Where the installer script is looked for: "camera" beside the executable, then the development tree's.
    std::optional<std::filesystem::path> executableFolder;
    std::filesystem::path developmentInstallerFolder;
    std::shared_ptr<platform::ProcessLauncher> launcher;
    // How long vcam_start waits for the worker to load the library and create the camera.
    std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
  };

  Vcam(SharedBuffers& buffers, Options options);
  Vcam(const Vcam&) = delete;
  Vcam& operator=(const Vcam&) = delete;

  // vcam_start's answer: {"ok": true, "width", "height", "backend", "format", "name"} or {"ok": false,
  // "error"}. Blocks while the worker starts and while the page's buffer is made: never on the main thread.
  Json start(std::uint32_t width, std::uint32_t height, float fps);

  enum class Commit { Queued, Dropped, Stopped };
  // Copies the page's frame out of the shared buffer and offers it to the worker.
  Commit commit();

  // Closes the frame queue (the worker deletes the camera and ends on its own) and the shared buffer.
  void stop();

  // The library is in place and the camera is registered.
  bool info() const;

  // vcam_install's answer: {"ok": true} once the installer was started, else {"ok": false, "error"}.
  Json install();

  // Waits at most `limit` for the workers already told to end (at exit, so that the camera is deleted and
  // the library unloaded before the process goes). True when none is left.
  bool waitForWorkers(std::chrono::milliseconds limit);

  struct Workers;

private:
  SharedBuffers& buffers_;
  const Options options_;
  std::shared_ptr<Workers> workers_;

  // The two slots, one lock each; commit takes the sender's and then the buffer's.
  std::mutex senderLock_;
  std::optional<FrameSender> sender_;
  std::size_t expectedBytes_ = 0;
  std::mutex bufferLock_;
  std::shared_ptr<SharedBuffer> buffer_;
};

// vcam_start (async), vcam_commit, vcam_stop, vcam_info, vcam_install (main thread).
std::vector<Command> vcamCommands(std::shared_ptr<Vcam> vcam);
// The virtual camera module: the camera stops at exit; the workers get a moment to delete it.
Module vcamModule(const ModuleContext& context);

} // namespace vp
