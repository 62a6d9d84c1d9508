// The capture state: the source list and the one capture session with its thread.
#include "tela.h"

#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>

namespace vp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto START_TIMEOUT = std::chrono::seconds(5);
constexpr auto WINDOW_CHECK_INTERVAL = std::chrono::milliseconds(500);
const char* const WINDOW_CLOSED = "a janela foi fechada";

// What the thread that captures and the command that waits for it share.
class CaptureControl {
public:
  enum class Start { Waiting, Ok, Failed, Abandoned };

  // Raised to end the thread; the thread reads it once per pass and wakes from its sleeps at once.
  void raiseStop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }
  bool stopRaised() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  // The size the page draws the picture at, which the frames need not exceed; 0 × 0: the output's size.
  void want(FrameSize size) {
    std::lock_guard lock(mutex_);
    wanted_ = size;
  }
  FrameSize wanted() {
    std::lock_guard lock(mutex_);
    return wanted_;
  }
  // Sleeps until the time point or until stop is raised; true when stop was raised.
  bool sleepUntil(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return stop_; });
  }

  // The thread's first status. False when the waiting command has given up: the thread must then end
  // without touching the buffer, which the command has already closed.
  bool reportStart(std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex_);
      if (start_ == Start::Abandoned)
        return false;
      start_ = error ? Start::Failed : Start::Ok;
      startError_ = error.value_or("");
    }
    changed_.notify_all();
    return true;
  }

  // Waits for the first status until the deadline; on timeout gives the thread up (and raises its stop flag)
  // in the same step, so that a late success cannot slip in between.
  Start awaitStart(Clock::time_point deadline, std::string& error) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return start_ != Start::Waiting; });
    if (start_ == Start::Waiting) {
      start_ = Start::Abandoned;
      stop_ = true;
    }
    error = startError_;
    return start_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  FrameSize wanted_;
  Start start_ = Start::Waiting;
  std::string startError_;
};

struct CaptureJob {
  std::string id;
  bool window = false;
  std::unique_ptr<platform::CaptureSource> source;
  std::shared_ptr<SharedBuffer> buffer;
  std::uint64_t capacity = 0;
  std::uint32_t maxWidth = 0;
  std::uint32_t maxHeight = 0;
  std::uint32_t fps = 0;
  bool cursor = false;
  std::shared_ptr<CaptureControl> control;
  Events* events = nullptr;
};

// Takes pictures at the frame rate and delivers them until stopped, the window is gone, or a failure.
std::optional<std::string> captureLoop(CaptureJob& job) {
  FrameWriter writer(*job.buffer, job.capacity, job.maxWidth, job.maxHeight);
  const std::uint32_t f = std::max<std::uint32_t>(job.fps, 1);
  const auto interval = std::chrono::microseconds(1'000'000 / f);
  auto lastDelivery = Clock::now() - std::chrono::seconds(1);
  auto lastCheck = Clock::now();
  while (!job.control->stopRaised()) {
    auto now = Clock::now();
    if (job.window && now - lastCheck > WINDOW_CHECK_INTERVAL) {
      lastCheck = now;
      if (!job.source->alive())
        return WINDOW_CLOSED;
    }
    if (now - lastDelivery < interval) {
      job.control->sleepUntil(lastDelivery + interval);
      continue;
    }
    platform::ImageView picture;
    platform::GrabResult grabbed = job.source->grab(job.cursor, picture);
    switch (grabbed.status) {
    case platform::GrabStatus::Gone:
      return WINDOW_CLOSED;
    case platform::GrabStatus::Failed:
      return grabbed.error;
    case platform::GrabStatus::NoFrame:
      job.control->sleepUntil(Clock::now() + interval / 2);
      break;
    case platform::GrabStatus::Frame:
      lastDelivery = now;
      writer.limit(job.control->wanted());
      if (auto error = writer.deliver(picture))
        return error;
      break;
    }
  }
  return std::nullopt;
}

void runCapture(CaptureJob job) {
  platform::nameThisThread("tela-captura");
  std::optional<std::string> error = job.source->setUp();
  if (error) {
    job.source.reset();
    job.buffer.reset();
    bool heard = job.control->reportStart(error);
    if (heard && !job.control->stopRaised())
      job.events->emit("tela:fim", Json{{"erro", *error}, {"id", job.id}});
    return;
  }
  if (!job.control->reportStart(std::nullopt))
    return; // the start timed out; the buffer is no longer ours
  error = captureLoop(job);
  job.source.reset();
  job.buffer.reset();
  if (job.control->stopRaised())
    return;
  Json payload{{"id", job.id}};
  if (error)
    payload["erro"] = *error;
  job.events->emit("tela:fim", std::move(payload));
}

Json boundsJson(const platform::DesktopRect& r) {
  return Json{{"h", r.h}, {"w", r.w}, {"x", r.x}, {"y", r.y}};
}

Json entry(const std::string& id, const char* kind, const std::string& name, std::string thumb,
           const platform::DesktopRect& bounds) {
  return Json{{"bounds", boundsJson(bounds)},
              {"id", id},
              {"kind", kind},
              {"name", name},
              {"thumb", std::move(thumb)}};
}

} // namespace

std::optional<SourceId> parseSourceId(const std::string& id) {
  auto colon = id.find(':');
  if (colon == std::string::npos)
    return std::nullopt;
  SourceId out;
  out.kind = id.substr(0, colon);
  std::string_view number(id);
  number.remove_prefix(colon + 1);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty())
    return std::nullopt;
  // Accumulated as a negative number, whose range includes the smallest 64-bit value.
  std::int64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9')
      return std::nullopt;
    int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
      return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min())
      return std::nullopt;
    value = -value;
  }
  out.handle = value;
  if (out.kind != "screen" && out.kind != "window")
    return std::nullopt;
  return out;
}

struct Tela::Session {
  std::shared_ptr<CaptureControl> control;
  std::thread thread;
  std::shared_ptr<SharedBuffer> buffer;
};

Tela::Tela(Events& events, SharedBuffers& buffers, std::shared_ptr<platform::CapturePlatform> platform)
    : events_(events), buffers_(buffers), platform_(std::move(platform)) {}

Tela::~Tela() {
  parar();
}

Json Tela::listar(const std::string& tipo, bool miniaturas) {
  Json out = Json::array();
  auto connected = platform_->connect();
  auto* connection = std::get_if<std::unique_ptr<platform::CaptureConnection>>(&connected);
  if (!connection)
    return out;
  platform::CaptureConnection& desktop = **connection;
  if (tipo == "screen") {
    int n = 0;
    for (const platform::MonitorInfo& m : desktop.monitors()) {
      ++n;
      std::string name = "Tela " + std::to_string(n) + (m.primary ? " (principal)" : "") + " \u00B7 " +
                         std::to_string(m.bounds.w) + "\u00D7" + std::to_string(m.bounds.h);
      std::string thumb;
      if (miniaturas)
        if (auto picture = desktop.monitorPicture(m.handle))
          thumb = thumbnailDataUrl(picture->view());
      out.push_back(entry("screen:" + std::to_string(m.handle), "screen", name, std::move(thumb), m.bounds));
    }
    return out;
  }
  for (const platform::WindowInfo& w : desktop.windows()) {
    if (!w.viewable || w.hidden || w.title.empty() || w.transient || w.helperType || w.ownProcess ||
        w.bounds.w < 80 || w.bounds.h < 60)
      continue;
    std::string thumb;
    if (miniaturas)
      if (auto picture = desktop.windowPicture(w.handle))
        thumb = thumbnailDataUrl(picture->view());
    out.push_back(entry("window:" + std::to_string(w.handle), "window", w.title, std::move(thumb), w.bounds));
  }
  return out;
}

std::variant<std::uint64_t, std::string> Tela::iniciar(const std::string& id, std::uint32_t largura,
                                                       std::uint32_t altura, std::uint32_t fps, bool cursor) {
  parar();
  auto source = parseSourceId(id);
  if (!source)
    return std::string("fonte inválida");
  // The smallest frame is 2 × 2; a side below 2 would make frames larger than the slots.
  if (largura < 2 || altura < 2)
    return std::string("largura e altura da saída precisam ser de pelo menos 2 pixels");
  // No monitor is larger than 8K (7680 × 4320, either way round); beyond that the buffer would only cost
  // memory and time.
  if (std::max(largura, altura) > 7680 || std::min(largura, altura) > 4320)
    return std::string("tamanho de saída grande demais para a captura: o máximo é 7680 × 4320");
  const std::uint64_t capacity = std::uint64_t{largura} * altura * 3 / 2;

  auto connected = platform_->connect();
  if (auto* error = std::get_if<std::string>(&connected))
    return *error;
  auto& desktop = std::get<std::unique_ptr<platform::CaptureConnection>>(connected);
  const bool window = source->kind == "window";
  auto opened = window ? desktop->openWindow(source->handle) : desktop->openMonitor(source->handle);
  desktop.reset();
  if (auto* error = std::get_if<std::string>(&opened))
    return "não deu para capturar essa fonte: " + *error;

  auto created = buffers_.create(HEADER_BYTES + 2 * capacity, "tela");
  if (auto* error = std::get_if<std::string>(&created))
    return *error;
  auto buffer = std::get<std::shared_ptr<SharedBuffer>>(created);
  std::memset(buffer->data(), 0, HEADER_BYTES);
  buffer->publishFrame({}, {0, HEADER_BYTES});

  auto control = std::make_shared<CaptureControl>();
  CaptureJob job{.id = id,
                 .window = window,
                 .source = std::move(std::get<std::unique_ptr<platform::CaptureSource>>(opened)),
                 .buffer = buffer,
                 .capacity = capacity,
                 .maxWidth = largura,
                 .maxHeight = altura,
                 .fps = fps,
                 .cursor = cursor,
                 .control = control,
                 .events = &events_};
  const auto deadline = Clock::now() + START_TIMEOUT;
  std::thread thread(runCapture, std::move(job));

  std::string error;
  switch (control->awaitStart(deadline, error)) {
  case CaptureControl::Start::Ok: {
    auto session = std::make_unique<Session>();
    session->control = control;
    session->thread = std::move(thread);
    session->buffer = buffer;
    std::lock_guard lock(lock_);
    session_ = std::move(session);
    return capacity;
  }
  case CaptureControl::Start::Failed:
    thread.join();
    buffer->close();
    return error;
  default:
    // The thread keeps its setup; it sees the raised stop flag and ends without touching the buffer.
    thread.detach();
    buffer->close();
    return std::string("a captura não respondeu");
  }
}

void Tela::tamanho(std::uint32_t largura, std::uint32_t altura) {
  std::lock_guard lock(lock_);
  if (session_)
    session_->control->want({largura, altura});
}

void Tela::parar() {
  std::unique_ptr<Session> session;
  {
    std::lock_guard lock(lock_);
    session = std::move(session_);
  }
  if (!session)
    return;
  session->control->raiseStop();
  if (session->thread.joinable())
    session->thread.join();
  session->buffer->close();
}

} // namespace vp
