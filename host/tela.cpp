#include "tela.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <pthread.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>

namespace vp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t HEADER_BYTES = 64;
constexpr int THUMB_W = 240;
constexpr int THUMB_H = 135;
constexpr auto START_TIMEOUT = std::chrono::seconds(5);
constexpr auto WINDOW_CHECK_INTERVAL = std::chrono::milliseconds(500);
const char* const WINDOW_CLOSED = "a janela foi fechada";

// Truncates toward zero into 0 … 2³² − 1; not-a-number becomes 0.
std::uint32_t saturate32(double v) {
  if (!(v > 0))
    return 0;
  if (v >= 4294967295.0)
    return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t evenAtLeastTwo(std::uint64_t v) {
  return v < 3 ? 2u : static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu) & ~std::uint64_t{1});
}

void putWord(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
  at[2] = static_cast<std::uint8_t>(v >> 16);
  at[3] = static_cast<std::uint8_t>(v >> 24);
}

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ALPHABET[n >> 18];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  if (i < size) {
    std::uint32_t n = data[i] << 16;
    if (i + 1 < size)
      n |= data[i + 1] << 8;
    out += ALPHABET[n >> 18];
    out += ALPHABET[(n >> 12) & 63];
    out += i + 1 < size ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

struct TurboDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

struct TurboBuffer {
  unsigned char* data = nullptr;
  ~TurboBuffer() {
    if (data)
      tjFree(data);
  }
};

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
  Start start_ = Start::Waiting;
  std::string startError_;
};

struct CaptureJob {
  std::string id;
  bool window = false;
  std::unique_ptr<CaptureSource> source;
  std::shared_ptr<SharedBuffer> buffer;
  std::uint64_t capacity = 0;
  std::uint32_t largura = 0;
  std::uint32_t altura = 0;
  std::uint32_t fps = 0;
  bool cursor = false;
  std::shared_ptr<CaptureControl> control;
  Events* events = nullptr;
};

// Writes frames into the buffer: each into the slot the header does not name, then the header with the
// sequence number last, so that a reader that reads the sequence number first never sees a half frame.
class FrameWriter {
public:
  FrameWriter(SharedBuffer& buffer, std::uint64_t capacity, std::uint32_t largura, std::uint32_t altura)
      : buffer_(buffer), capacity_(capacity), largura_(largura), altura_(altura) {}

  std::optional<std::string> deliver(const ImageView& grabbed) {
    ImageView picture = grabbed;
    if (picture.width < 2 || picture.height < 2) {
      // A 1-pixel side still makes the smallest frame: the picture is put on a black 2 × 2 (or wider) one.
      padded_.width = std::max(picture.width, 2);
      padded_.height = std::max(picture.height, 2);
      padded_.stride = static_cast<std::size_t>(padded_.width) * 4;
      padded_.pixels.assign(padded_.stride * padded_.height, 0);
      for (int y = 0; y < picture.height; ++y)
        std::memcpy(padded_.pixels.data() + padded_.stride * y, picture.data + picture.stride * y,
                    static_cast<std::size_t>(picture.width) * 4);
      picture = padded_.view();
    }
    FrameSize crop = cropSize(picture.width, picture.height);
    if (!converter_ || converter_->crop() != crop) {
      converter_.reset();
      converter_ = std::make_unique<FrameConverter>(crop, fitSize(crop, largura_, altura_));
      if (!converter_->ready()) {
        converter_.reset();
        return "não deu para preparar a conversão do quadro";
      }
    }
    const std::size_t bytes = converter_->frameBytes();
    if (bytes > capacity_)
      return "o quadro não cabe na memória da captura";
    if (!converter_->convert(picture))
      return "não deu para converter o quadro";
    const std::size_t base = HEADER_BYTES + slot_ * capacity_;
    converter_->copyTo(buffer_.data() + base);
    buffer_.publish(base, bytes);

    std::uint8_t* header = buffer_.data();
    putWord(header + 4, slot_);
    putWord(header + 8, converter_->out().width);
    putWord(header + 12, converter_->out().height);
    putWord(header + 16, static_cast<std::uint32_t>(capacity_));
    std::atomic_thread_fence(std::memory_order_release);
    putWord(header, ++sequence_);
    buffer_.publish(4, 16);
    buffer_.publish(0, 4);
    slot_ ^= 1;
    return std::nullopt;
  }

private:
  SharedBuffer& buffer_;
  std::uint64_t capacity_;
  std::uint32_t largura_;
  std::uint32_t altura_;
  std::uint32_t slot_ = 0;
  std::uint32_t sequence_ = 0;
  std::unique_ptr<FrameConverter> converter_;
  OwnedImage padded_;
};

// Takes pictures at the frame rate and delivers them until stopped, the window is gone, or a failure.
std::optional<std::string> captureLoop(CaptureJob& job) {
  FrameWriter writer(*job.buffer, job.capacity, job.largura, job.altura);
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
    ImageView picture;
    GrabResult grabbed = job.source->grab(job.cursor, picture);
    switch (grabbed.status) {
    case GrabStatus::Gone:
      return WINDOW_CLOSED;
    case GrabStatus::Failed:
      return grabbed.error;
    case GrabStatus::NoFrame:
      job.control->sleepUntil(Clock::now() + interval / 2);
      break;
    case GrabStatus::Frame:
      lastDelivery = now;
      if (auto error = writer.deliver(picture))
        return error;
      break;
    }
  }
  return std::nullopt;
}

void runCapture(CaptureJob job) {
  pthread_setname_np(pthread_self(), "tela-captura");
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

Json boundsJson(const DesktopRect& r) {
  return Json{{"h", r.h}, {"w", r.w}, {"x", r.x}, {"y", r.y}};
}

Json entry(const std::string& id, const char* kind, const std::string& name, std::string thumb,
           const DesktopRect& bounds) {
  return Json{{"bounds", boundsJson(bounds)},
              {"id", id},
              {"kind", kind},
              {"name", name},
              {"thumb", std::move(thumb)}};
}

} // namespace

FrameSize cropSize(std::int64_t width, std::int64_t height) {
  auto side = [](std::int64_t v) { return evenAtLeastTwo(v < 0 ? 0 : static_cast<std::uint64_t>(v)); };
  return {side(width), side(height)};
}

FrameSize fitSize(FrameSize crop, std::uint32_t largura, std::uint32_t altura) {
  double g = std::min({double(largura) / crop.width, double(altura) / crop.height, 1.0});
  return {evenAtLeastTwo(saturate32(crop.width * g)), evenAtLeastTwo(saturate32(crop.height * g))};
}

FrameConverter::FrameConverter(FrameSize crop, FrameSize out) : crop_(crop), out_(out) {
  // Rows of the working planes are 64-byte aligned so that the library can use its fast paths; the copy
  // into the shared buffer drops the padding.
  pitch_ = (std::size_t(out.width) + 63) & ~std::size_t{63};
  planes_.resize(pitch_ * out.height * 3 / 2 + 64);
  context_ = sws_getContext(static_cast<int>(crop.width), static_cast<int>(crop.height), AV_PIX_FMT_BGR0,
                            static_cast<int>(out.width), static_cast<int>(out.height), AV_PIX_FMT_NV12,
                            SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!context_)
    return;
  // Input: full-range RGB. Output: BT.709 matrix, studio range (16–235 luma, 16–240 chroma).
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
}

FrameConverter::~FrameConverter() {
  sws_freeContext(context_);
}

bool FrameConverter::convert(const ImageView& picture) {
  if (!context_ || picture.width < static_cast<int>(crop_.width) ||
      picture.height < static_cast<int>(crop_.height))
    return false;
  const std::uint8_t* src[4] = {picture.data, nullptr, nullptr, nullptr};
  const int srcStride[4] = {static_cast<int>(picture.stride), 0, 0, 0};
  std::uint8_t* dst[4] = {aligned(), aligned() + pitch_ * out_.height, nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(pitch_), static_cast<int>(pitch_), 0, 0};
  return sws_scale(context_, src, srcStride, 0, static_cast<int>(crop_.height), dst, dstStride) ==
         static_cast<int>(out_.height);
}

void FrameConverter::copyTo(std::uint8_t* dst) const {
  const std::uint8_t* src = aligned();
  const std::size_t rows = std::size_t(out_.height) * 3 / 2;
  for (std::size_t i = 0; i < rows; ++i)
    std::memcpy(dst + i * out_.width, src + i * pitch_, out_.width);
}

std::uint8_t* FrameConverter::aligned() const {
  auto at = reinterpret_cast<std::uintptr_t>(planes_.data());
  return const_cast<std::uint8_t*>(planes_.data()) + ((64 - at % 64) % 64);
}

std::string thumbnailDataUrl(const ImageView& picture) {
  std::vector<std::uint8_t> canvas(std::size_t(THUMB_W) * THUMB_H * 4, 0);
  const int w = picture.width, h = picture.height;
  const double w1 = w < 2 ? 1 : w, h1 = h < 2 ? 1 : h;
  const double s = std::min(THUMB_H / h1, THUMB_W / w1);
  const auto dw = static_cast<int>(std::min<std::uint32_t>(saturate32(w * s), THUMB_W));
  const auto dh = static_cast<int>(std::min<std::uint32_t>(saturate32(h * s), THUMB_H));
  if (dw > 0 && dh > 0 && w > 0 && h > 0 && picture.data) {
    std::unique_ptr<SwsContext, SwsDeleter> scaler(
        sws_getContext(w, h, AV_PIX_FMT_BGR0, dw, dh, AV_PIX_FMT_BGR0, SWS_AREA, nullptr, nullptr, nullptr));
    if (!scaler)
      return {};
    const int x0 = (THUMB_W - dw) / 2, y0 = (THUMB_H - dh) / 2;
    const std::uint8_t* src[4] = {picture.data, nullptr, nullptr, nullptr};
    const int srcStride[4] = {static_cast<int>(picture.stride), 0, 0, 0};
    std::uint8_t* dst[4] = {canvas.data() + (std::size_t(y0) * THUMB_W + x0) * 4, nullptr, nullptr, nullptr};
    const int dstStride[4] = {THUMB_W * 4, 0, 0, 0};
    if (sws_scale(scaler.get(), src, srcStride, 0, h, dst, dstStride) != dh)
      return {};
  }
  std::unique_ptr<void, TurboDeleter> encoder(tjInitCompress());
  if (!encoder)
    return {};
  TurboBuffer jpeg;
  unsigned long size = 0;
  if (tjCompress2(encoder.get(), canvas.data(), THUMB_W, THUMB_W * 4, THUMB_H, TJPF_BGRX, &jpeg.data, &size,
                  TJSAMP_420, 70, 0) != 0)
    return {};
  return "data:image/jpeg;base64," + base64(jpeg.data, size);
}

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

Tela::Tela(Events& events, SharedBuffers& buffers, std::shared_ptr<CapturePlatform> platform)
    : events_(events), buffers_(buffers), platform_(std::move(platform)) {}

Tela::~Tela() {
  parar();
}

Json Tela::listar(const std::string& tipo, bool miniaturas) {
  Json out = Json::array();
  auto connected = platform_->connect();
  auto* connection = std::get_if<std::unique_ptr<CaptureConnection>>(&connected);
  if (!connection)
    return out;
  CaptureConnection& desktop = **connection;
  if (tipo == "screen") {
    int n = 0;
    for (const MonitorInfo& m : desktop.monitors()) {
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
  for (const WindowInfo& w : desktop.windows()) {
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
  const std::uint64_t pixels = std::uint64_t{largura} * altura;
  // The header announces the slot capacity in a 32-bit word.
  if (pixels > std::uint64_t{0xFFFFFFFF} * 2 / 3)
    return std::string("tamanho de saída grande demais para a captura");
  const std::uint64_t capacity = pixels * 3 / 2;

  auto connected = platform_->connect();
  if (auto* error = std::get_if<std::string>(&connected))
    return *error;
  auto& desktop = std::get<std::unique_ptr<CaptureConnection>>(connected);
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
  buffer->publish(0, HEADER_BYTES);

  auto control = std::make_shared<CaptureControl>();
  CaptureJob job{id,      window,   std::move(std::get<std::unique_ptr<CaptureSource>>(opened)),
                 buffer,  capacity, largura,
                 altura,  fps,      cursor,
                 control, &events_};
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

std::vector<Command> telaCommands(std::shared_ptr<Tela> tela) {
  return {
      {"tela_listar", CommandThread::Async,
       [tela](const Request& request) {
         Args args(request);
         std::string tipo = args.text("tipo");
         bool miniaturas = args.boolean("miniaturas");
         if (args.failure())
           return *args.failure();
         return CommandResult::value(tela->listar(tipo, miniaturas));
       }},
      {"tela_iniciar", CommandThread::Main,
       [tela](const Request& request) {
         Args args(request);
         std::string id = args.text("id");
         std::uint32_t largura = args.integer("largura");
         std::uint32_t altura = args.integer("altura");
         std::uint32_t fps = args.integer("fps");
         bool cursor = args.boolean("cursor");
         if (args.failure())
           return *args.failure();
         auto started = tela->iniciar(id, largura, altura, fps, cursor);
         if (auto* error = std::get_if<std::string>(&started))
           return CommandResult::reject(*error);
         return CommandResult::value(Json{{"capacidade", std::get<std::uint64_t>(started)}, {"ok", true}});
       }},
      {"tela_parar", CommandThread::Main,
       [tela](const Request&) {
         tela->parar();
         return CommandResult::unit();
       }},
  };
}

} // namespace vp
