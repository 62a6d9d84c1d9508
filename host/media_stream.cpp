// Live streams: the page's chunks piped into ffmpeg, its error output read back as "stream:status" events.
#include "media.h"
#include "platform/thread.h"
#include "text.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace vp {
namespace {

constexpr std::size_t READ_SIZE = 8192;
// A child that never writes "\r" must not make the reader hold its whole output.
constexpr std::size_t MAX_PIECE = 1 << 20;
// How long a stopped stream's ffmpeg may take to end by itself, counted from the reaper thread's
// wait.
constexpr auto STOP_GRACE = std::chrono::seconds(4);
const char* const MASK = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"; // "••••"

// The result is a view into the argument, so the text passed in must outlive it; payloadFor copies
// it at once.
std::string_view trim(std::string_view s) {
  const char* space = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos)
    return {};
  std::size_t e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop. An empty search text would match at every position, hence the early return.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty())
    return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Non-negative integer settings; anything else (missing, negative, fractional, text) is 0.
std::uint64_t unsignedSetting(const Json& v) {
  return jsonToUnsigned(v, std::numeric_limits<std::uint32_t>::max()).value_or(0);
}

} // namespace

// Every trailing slash of the server goes before one is added: "a/b//" with key "k" gives "a/b/k".
// The result therefore holds at least one "/", which startStream relies on when it cuts out the
// part to mask.
std::string publishUrl(std::string_view server, std::string_view key) {
  while (!server.empty() && server.back() == '/')
    server.remove_suffix(1);
  return std::string(server) + "/" + std::string(key);
}

std::vector<std::string> streamArguments(std::string_view videoCodec, std::uint64_t bitrateKbps,
                                         std::uint64_t fps, const std::string& url) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-stats",
                                   "-fflags",      "+genpts",   "-i",      "pipe:0"};
  // H.264 chunks are passed through without re-encoding, so the bitrate and frame rate settings
  // matter only in the other branch.
  if (videoCodec == "h264") {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    // With 6000 kbps and 60 fps this gives "-b:v 6000k", "-bufsize 12000k" and "-g 120": a buffer
    // of two seconds of data and a keyframe at least every two seconds.
    std::string b = std::to_string(bitrateKbps) + "k";
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt",
                             "yuv420p", "-b:v", b, "-maxrate", b, "-bufsize",
                             std::to_string(2 * bitrateKbps) + "k", "-g", std::to_string(2 * fps)});
  }
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-f", "flv", url});
  return args;
}

StreamStatusParser::StreamStatusParser(std::string maskedPart, std::string key, Sink sink)
    : maskedPart_(std::move(maskedPart)), key_(std::move(key)), sink_(std::move(sink)) {}

// Turns one piece of ffmpeg's output into an event: null for a blank piece, "live" with the rate
// when a bitrate figure can be read, otherwise "log" with the masked text.
Json StreamStatusParser::payloadFor(std::string_view piece) const {
  std::string decoded = toValidUtf8(piece);
  std::string text(trim(decoded));
  if (text.empty())
    return nullptr;
  // The key is a secret: the page shows these lines. A key holding "/" is hidden whole as well, not
  // only its part after the last "/".
  if (key_.size() >= 5 && key_ != maskedPart_)
    replaceAll(text, key_, MASK);
  // Runs after the whole key: for "abc/defgh", masking "defgh" first would leave a text in which
  // the whole key is no longer found, and "abc/" would stay visible.
  if (maskedPart_.size() >= 5)
    replaceAll(text, maskedPart_, MASK);

  std::size_t at = text.find("bitrate=");
  if (at != std::string::npos) {
    std::size_t i = at + 8;
    // ffmpeg pads the figure to six places ("bitrate= 358.1kbits/s").
    while (i < text.size() && text[i] == ' ')
      ++i;
    std::size_t j = i;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.'))
      ++j;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, value);
    // The whole run of digits and dots must parse. "358.1" gives 358 kbps, while "N/A" has no
    // digits and "1.2.3" stops early, so both fall through to the log event.
    if (j > i && ec == std::errc() && end == text.data() + j) {
      double rounded = std::round(value); // halves away from zero
      // The constant is 2^64. Converting a double that large to a 64-bit integer is undefined, so
      // the value is capped instead.
      std::uint64_t kbps = rounded >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(rounded);
      return Json{{"state", "live"}, {"kbps", kbps}};
    }
  }
  return Json{{"state", "log"}, {"message", text}};
}

// Only "\r" ends a piece, and a piece may span several reads: "ab" followed by "c\rd" delivers
// "abc" and keeps "d" pending.
void StreamStatusParser::feed(std::span<const std::uint8_t> bytes) {
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (;;) {
    std::size_t cr = data.find('\r');
    if (cr == std::string_view::npos) {
      pending_.append(data);
      if (pending_.size() >= MAX_PIECE)
        finish();
      return;
    }
    pending_.append(data.substr(0, cr));
    data.remove_prefix(cr + 1);
    finish();
  }
}

// Also called once the output has ended, to deliver a last piece that no "\r" closed.
void StreamStatusParser::finish() {
  Json payload = payloadFor(pending_);
  pending_.clear();
  if (!payload.is_null())
    sink_(std::move(payload));
}

// Starts ffmpeg, then the writer thread, then the status reader, and registers the stream last. A
// failure after the spawn kills ffmpeg and waits for it, so no child is left behind.
std::variant<StartedStream, std::string> Media::startStream(std::string_view videoCodec) {
  std::string server = settings_.readText({"stream", "server"});
  std::string key = settings_.readText({"stream", "key"});
  if (server.empty() || key.empty())
    return std::string("Configure o servidor e a chave de transmissão.");
  std::string url = publishUrl(server, key);
  std::uint64_t bitrate = unsignedSetting(settings_.read({"stream", "bitrateKbps"}));
  std::uint64_t fps = unsignedSetting(settings_.read({"output", "fps"}));

  platform::ProcessSpec spec{.program = ffmpegProgram(),
                             .args = streamArguments(videoCodec, bitrate, fps, url),
                             .input = platform::ChildStdio::Pipe,
                             .output = platform::ChildStdio::Null,
                             .error = platform::ChildStdio::Pipe};
  auto spawned = launcher_->spawn(spec);
  if (auto* e = std::get_if<std::string>(&spawned))
    return "ffmpeg não iniciou: " + toValidUtf8(*e);
  auto process = std::move(std::get<std::unique_ptr<platform::ChildProcess>>(spawned));
  auto started = StreamWriter::start(process->takeInput());
  if (auto* e = std::get_if<std::string>(&started)) {
    process->kill();
    process->wait();
    return "ffmpeg não iniciou: " + toValidUtf8(*e);
  }
  auto writer = std::get<std::shared_ptr<StreamWriter>>(std::move(started));
  std::shared_ptr<platform::ProcessOutput> error = process->takeError();

  std::string masked = url.substr(url.rfind('/') + 1);
  // The thread is detached and holds the events object by reference, so that object must outlive
  // it; the active count tells how many readers still run.
  auto reader = [&events = events_, readers = readers_, error, masked, key] {
    platform::nameThisThread("stream-status");
    StreamStatusParser parser(masked, key, [&events](Json p) { events.emit("stream:status", std::move(p)); });
    std::vector<std::uint8_t> buffer(READ_SIZE);
    for (;;) {
      platform::ReadResult r = error->read(buffer);
      if (r.kind != platform::ReadResult::Kind::Data)
        break; // the end, or a failure that would only repeat
      parser.feed(std::span(buffer.data(), r.size));
    }
    parser.finish();
    events.emit("stream:status", Json{{"state", "stopped"}, {"code", 0}});
    // Counted down after the last emit, so a count of zero means no reader will send another
    // event.
    std::lock_guard lock(readers->mutex);
    --readers->active;
    readers->done.notify_all();
  };
  try {
    {
      // Raised before the thread exists; if the thread did it itself, a waiter could see zero
      // while a reader was just starting.
      std::lock_guard lock(readers_->mutex);
      ++readers_->active;
    }
    std::thread(reader).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(readers_->mutex);
      --readers_->active;
    }
    process->kill();
    process->wait();
    writer.reset();
    return "ffmpeg não iniciou: " + toValidUtf8(e.what());
  }

  std::uint32_t id = nextId();
  std::lock_guard lock(mutex_);
  streams_.emplace(id, Stream{std::move(process), std::move(writer)});
  return StartedStream{.id = id};
}

void Media::feedStream(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  if (bytes.empty())
    return;
  std::shared_ptr<StreamWriter> writer;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end())
      return;
    // The shared pointer keeps the writer alive if stopStream removes the entry meanwhile, and
    // lets the push run without holding the stream map's lock.
    writer = it->second.writer;
  }
  // A chunk that does not fit is dropped; ffmpeg's fate is reported by the status reader, not here.
  (void)writer->push(bytes);
}

// Owns the stream after its input was finished: ffmpeg gets the grace time to flush and end, then it is
// killed, and a write still stuck in its pipe is cancelled.
void Media::reap(Stream stream) {
  // Only marks the end: the writer thread still sends what is queued and then closes the pipe,
  // which is ffmpeg's signal to finish.
  stream.writer->finish();
  auto owned = std::make_shared<Stream>(std::move(stream));
  auto reaper = [owned] {
    platform::nameThisThread("stream-reaper");
    if (!owned->process->wait(STOP_GRACE)) {
      owned->process->kill();
      owned->process->wait();
    }
    // Dropping the last reference cancels and joins the writer thread, so that wait happens here
    // and not in the caller of reap.
    owned->writer.reset();
  };
  try {
    std::thread(reaper).detach();
  } catch (const std::system_error&) {
    // Without a thread the grace time would block the caller, so ffmpeg is killed at once.
    owned->process->kill();
    owned->process->wait();
  }
}

void Media::stopStream(std::uint32_t id) {
  Stream stream;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end())
      return;
    // Taken out under the lock, so of two calls with the same id only one reaps the stream.
    stream = std::move(it->second);
    streams_.erase(it);
  }
  reap(std::move(stream));
}

void Media::stopAllStreams() {
  std::map<std::uint32_t, Stream> all;
  {
    std::lock_guard lock(mutex_);
    // The lock is held just for the swap. Each stream then gets its own reaper thread, so the
    // grace times run side by side and do not add up.
    all.swap(streams_);
  }
  for (auto& [id, stream] : all)
    reap(std::move(stream));
}

} // namespace vp
