#include "vcam.h"

#include "platform/camera_install.h"
#include "platform/shared_library.h"
#include "platform/thread.h"
#include "vcam_frame.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

namespace vp {

class FrameQueue {
public:
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::vector<std::uint8_t>> frame;
  bool senderGone = false;
  bool receiverGone = false;
};

FrameSender::FrameSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

FrameSender::~FrameSender() {
  release();
}

void FrameSender::release() {
  if (!queue_)
    return;
  {
    std::lock_guard guard(queue_->lock);
    queue_->senderGone = true;
  }
  queue_->changed.notify_all();
  queue_.reset();
}

FrameSender::Put FrameSender::tryPut(std::vector<std::uint8_t> frame) {
  if (!queue_)
    return Put::Closed;
  {
    std::lock_guard guard(queue_->lock);
    if (queue_->receiverGone)
      return Put::Closed;
    if (queue_->frame)
      return Put::Full;
    queue_->frame = std::move(frame);
  }
  queue_->changed.notify_all();
  return Put::Queued;
}

FrameReceiver::FrameReceiver(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}

FrameReceiver::~FrameReceiver() {
  if (!queue_)
    return;
  std::lock_guard guard(queue_->lock);
  queue_->receiverGone = true;
  queue_->frame.reset();
}

std::optional<std::vector<std::uint8_t>> FrameReceiver::next() {
  std::unique_lock guard(queue_->lock);
  queue_->changed.wait(guard, [this] { return queue_->senderGone || queue_->frame.has_value(); });
  // A stopped camera sends nothing more, not even the frame that was still waiting.
  if (queue_->senderGone)
    return std::nullopt;
  auto frame = std::move(*queue_->frame);
  queue_->frame.reset();
  return frame;
}

std::pair<FrameSender, FrameReceiver> makeFrameQueue() {
  auto queue = std::make_shared<FrameQueue>();
  return {FrameSender(queue), FrameReceiver(queue)};
}

// How many camera workers still run; each counts itself out when it ends, however it ends.
struct Vcam::Workers {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
};

namespace {

constexpr std::chrono::milliseconds PREVIOUS_WORKER_WAIT(2000);

using CreateCamera = void* (*)(std::int32_t, std::int32_t, float);
using DeleteCamera = void (*)(void*);
using SendFrame = void (*)(void*, const std::uint8_t*);

struct WorkerJob {
  std::filesystem::path library;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fps = 0;
  // The page writes I420 and the worker converts each frame to the camera's BGR.
  bool fromI420 = false;
};

class WorkerCount {
public:
  explicit WorkerCount(std::shared_ptr<Vcam::Workers> workers) : workers_(std::move(workers)) {}
  WorkerCount(const WorkerCount&) = delete;
  WorkerCount& operator=(const WorkerCount&) = delete;
  ~WorkerCount() {
    {
      std::lock_guard guard(workers_->lock);
      --workers_->running;
    }
    workers_->ended.notify_all();
  }

private:
  std::shared_ptr<Vcam::Workers> workers_;
};

// Sides the library takes as int; larger ones go as 0, which it refuses like any size it cannot serve.
std::int32_t librarySide(std::uint32_t side) {
  return side > std::uint32_t(std::numeric_limits<std::int32_t>::max()) ? 0 : static_cast<std::int32_t>(side);
}

// The camera as the worker holds it: deleted however the worker leaves, before the library goes.
class CameraHandle {
public:
  CameraHandle(void* camera, DeleteCamera remove) : camera_(camera), remove_(remove) {}
  CameraHandle(const CameraHandle&) = delete;
  CameraHandle& operator=(const CameraHandle&) = delete;
  ~CameraHandle() {
    if (camera_)
      remove_(camera_);
  }
  void* get() const { return camera_; }

private:
  void* camera_;
  DeleteCamera remove_;
};

// The camera worker: loads the library, creates the camera, reports, then hands every frame of the queue to
// the camera until the queue closes; deletes the camera and unloads the library on its way out. Only this
// thread ever calls into the camera, as the sender's pacing requires.
void runWorker(const WorkerJob& job, std::promise<std::optional<std::string>>& started,
               FrameReceiver& frames) {
  platform::nameThisThread("vcam");
  auto loaded = platform::loadSharedLibrary(job.library);
  if (auto* error = std::get_if<std::string>(&loaded)) {
    started.set_value(*error);
    return;
  }
  auto library = std::move(std::get<std::unique_ptr<platform::SharedLibrary>>(loaded));
  auto create = reinterpret_cast<CreateCamera>(library->symbol("vxCreateCamera"));
  auto remove = reinterpret_cast<DeleteCamera>(library->symbol("vxDeleteCamera"));
  auto send = reinterpret_cast<SendFrame>(library->symbol("vxSendFrame"));
  if (!create || !remove || !send) {
    started.set_value(std::string(VCAM_INVALID_LIBRARY));
    return;
  }
  CameraHandle camera(create(librarySide(job.width), librarySide(job.height), job.fps), remove);
  if (!camera.get()) {
    started.set_value(std::string(VCAM_IN_USE));
    return;
  }
  // Made once the library has accepted the size; should this fail, the handle deletes the camera again.
  std::optional<I420ToBgr> converter;
  std::vector<std::uint8_t> image;
  if (job.fromI420) {
    converter.emplace(job.width, job.height);
    if (!converter->ready()) {
      started.set_value(std::string("a conversão dos quadros da câmera não pôde ser preparada"));
      return;
    }
    image.resize(bgrFrameBytes(job.width, job.height));
  }
  started.set_value(std::nullopt);
  while (auto frame = frames.next()) {
    if (!converter) {
      send(camera.get(), frame->data());
    } else if (converter->convert(frame->data(), frame->size(), image.data(), image.size())) {
      send(camera.get(), image.data());
    }
  }
}

} // namespace

Vcam::Vcam(SharedBuffers& buffers, Options options)
    : buffers_(buffers), options_(std::move(options)), workers_(std::make_shared<Workers>()) {}

Json Vcam::start(std::uint32_t width, std::uint32_t height, float fps) {
  auto failed = [](const std::string& text) { return Json{{"error", text}, {"ok", false}}; };
  stop();
  // The stopped camera's worker deletes its camera on its own; until it has, the library refuses a new one in
  // this process. A moment's wait spares the page a start that fails only because it came right after a stop.
  waitForWorkers(PREVIOUS_WORKER_WAIT);
  if (width % 4 != 0 || height % 4 != 0)
    return failed(VCAM_MULTIPLE_OF_4);
  auto library = platform::cameraLibraryFile(options_.environment);
  std::error_code ec;
  // A file whose metadata cannot be read counts as missing.
  if (!std::filesystem::exists(std::filesystem::status(library, ec)) || ec)
    return failed(VCAM_NOT_INSTALLED);

  // Where the page's buffer is only a mirror, every frame crosses the channel: it comes as I420 (half the
  // bytes of BGR) and the worker converts it.
  const bool fromI420 = buffers_.mirrored();
  const std::size_t frameBytes = fromI420 ? i420FrameBytes(width, height) : bgrFrameBytes(width, height);
  WorkerJob job{library, width, height, fps, fromI420};

  auto [sender, receiver] = makeFrameQueue();
  auto started = std::make_shared<std::promise<std::optional<std::string>>>();
  auto report = started->get_future();
  {
    std::lock_guard guard(workers_->lock);
    ++workers_->running;
  }
  try {
    // Never joined: a stopped camera's worker deletes it and ends on its own.
    std::thread([job, started, frames = std::move(receiver), workers = workers_]() mutable {
      WorkerCount count(workers);
      try {
        runWorker(job, *started, frames);
      } catch (const std::exception& e) {
        // Only the setup can throw (memory for the converted frame), before the answer; the camera is gone.
        try {
          started->set_value(std::string(e.what()));
        } catch (const std::future_error&) {
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard guard(workers_->lock);
    --workers_->running;
    return failed(e.what());
  }

  if (report.wait_for(options_.startTimeout) != std::future_status::ready)
    return failed("a câmera não respondeu a tempo");
  std::optional<std::string> error;
  try {
    error = report.get();
  } catch (const std::future_error&) {
    error = VCAM_WORKER_CLOSED;
  }
  if (error)
    return failed(*error);

  auto made = buffers_.create(frameBytes, "vcam", BufferFlow::ToHost);
  if (auto* text = std::get_if<std::string>(&made))
    return failed(*text); // the sender goes with this frame: the worker deletes the camera
  {
    std::lock_guard guard(senderLock_);
    sender_ = std::move(sender);
    expectedBytes_ = frameBytes;
  }
  std::shared_ptr<SharedBuffer> previous;
  {
    std::lock_guard guard(bufferLock_);
    previous = std::exchange(buffer_, std::get<std::shared_ptr<SharedBuffer>>(made));
  }
  if (previous)
    previous->close();
  return Json{{"backend", "velko"}, {"format", fromI420 ? VCAM_I420_FORMAT : VCAM_BGR_FORMAT},
              {"height", height},   {"name", "Velko"},
              {"ok", true},         {"width", width}};
}

Vcam::Commit Vcam::commit() {
  std::lock_guard senderGuard(senderLock_);
  if (!sender_)
    return Commit::Dropped;
  std::vector<std::uint8_t> frame;
  {
    std::lock_guard bufferGuard(bufferLock_);
    if (!buffer_)
      return Commit::Dropped;
    const std::size_t bytes = std::min(expectedBytes_, buffer_->size());
    frame.assign(buffer_->data(), buffer_->data() + bytes);
  }
  switch (sender_->tryPut(std::move(frame))) {
  case FrameSender::Put::Queued:
    return Commit::Queued;
  case FrameSender::Put::Full:
    return Commit::Dropped;
  case FrameSender::Put::Closed:
    return Commit::Stopped;
  }
  return Commit::Dropped;
}

void Vcam::stop() {
  {
    std::lock_guard guard(senderLock_);
    sender_.reset();
    expectedBytes_ = 0;
  }
  std::shared_ptr<SharedBuffer> buffer;
  {
    std::lock_guard guard(bufferLock_);
    buffer = std::move(buffer_);
  }
  if (buffer)
    buffer->close();
}

bool Vcam::info() const {
  std::error_code ec;
  // The registration is asked about only once the library is there.
  return std::filesystem::is_regular_file(platform::cameraLibraryFile(options_.environment), ec) &&
         platform::cameraRegistered(options_.environment);
}

Json Vcam::install() {
  auto failed = [](const std::string& text) { return Json{{"error", text}, {"ok", false}}; };
  const std::string name = platform::cameraInstallerName();
  std::vector<std::filesystem::path> folders;
  if (options_.executableFolder && !options_.executableFolder->empty())
    folders.push_back(*options_.executableFolder / "camera");
  folders.push_back(options_.developmentInstallerFolder);
  std::optional<std::filesystem::path> script;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!folder.empty() && std::filesystem::is_regular_file(folder / name, ec)) {
      script = folder / name;
      break;
    }
  }
  if (!script)
    return failed(name + " não encontrado.");
  if (!options_.launcher)
    return failed("nenhum iniciador de programas");
  auto spawned = options_.launcher->spawn(platform::cameraInstallerCommand(*script, options_.environment));
  if (auto* error = std::get_if<std::string>(&spawned))
    return failed(*error);
  // Not waited for: a thread of its own only collects the installer when it ends.
  std::shared_ptr<platform::ChildProcess> child =
      std::move(std::get<std::unique_ptr<platform::ChildProcess>>(spawned));
  try {
    std::thread([child] { child->wait(); }).detach();
  } catch (const std::system_error&) {
  }
  return Json{{"ok", true}};
}

bool Vcam::waitForWorkers(std::chrono::milliseconds limit) {
  std::unique_lock guard(workers_->lock);
  return workers_->ended.wait_for(guard, limit, [this] { return workers_->running == 0; });
}

} // namespace vp
