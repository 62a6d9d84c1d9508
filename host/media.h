#pragma once
// Media outputs: recording files written from the page's encoded chunks and remuxed to MP4 by ffmpeg, and
// live streams piped into ffmpeg, which publishes them over RTMP.
#include "command.h"
#include "json.h"
#include "module.h"
#include "platform/file_manager.h"
#include "platform/process.h"
#include "services.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace vp {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct OpenedRecording {
  std::uint32_t id = 0;
  std::string file;
};

// Feeds one ffmpeg's standard input from a thread of its own through a small queue, so that a caller never
// waits for ffmpeg: a chunk that does not fit is dropped. Ends when finished (what is queued is written,
// then ffmpeg gets the end of its input) or cancelled (at once, whatever ffmpeg does).
class StreamWriter {
public:
  static constexpr std::size_t MAX_QUEUED_BYTES = 8u << 20;
  static constexpr std::size_t MAX_QUEUED_CHUNKS = 32;

  // The writer with its thread running, or the system's message when the thread could not start.
  static std::variant<std::shared_ptr<StreamWriter>, std::string>
  start(std::unique_ptr<platform::ProcessInput> input);
  // Cancels and waits for the thread.
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Queues a copy of the bytes; false when it was dropped (queue full, finished, or ffmpeg gone).
  bool push(std::span<const std::uint8_t> bytes);
  // No more chunks: the queued ones are written, then the input is closed.
  void finish();
  // Drops what is queued and makes a write blocked in ffmpeg's pipe fail now.
  void cancel();

private:
  explicit StreamWriter(std::unique_ptr<platform::ProcessInput> input);
  void run();

  std::unique_ptr<platform::ProcessInput> input_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t queuedBytes_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
  std::thread thread_;
};

// A closed recording: the file the user keeps (the MP4 after a remux), and why the original was kept when
// the remux did not happen.
struct ClosedRecording {
  std::string file;
  std::optional<std::string> warning;
};

// The first line of `ffmpeg -version`.
struct FfmpegVersion {
  std::string line;
};

struct StartedStream {
  std::uint32_t id = 0;
};

class Media {
public:
  // The launcher and the file manager default to this platform's.
  Media(SettingsReader& settings, Events& events,
        std::shared_ptr<platform::ProcessLauncher> launcher = nullptr,
        std::shared_ptr<platform::FileManager> fileManager = nullptr);
  // Streams still running are stopped as by stopStream, and their status readers, which emit through
  // `events`, are waited for (a stopped ffmpeg ends within the reaper's grace time); open recordings keep
  // what was written.
  ~Media();
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // Recordings. Failures are the texts the page shows.
  std::variant<OpenedRecording, std::string> openRecording(std::string_view ext);
  std::optional<std::string> writeChunk(std::uint32_t id, std::span<const std::uint8_t> bytes);
  // nullopt for an unknown id. Waits for ffmpeg.
  std::optional<ClosedRecording> closeRecording(std::uint32_t id);
  void reveal(const std::string& file);
  // ffmpeg's version, or the text why it cannot be used.
  std::variant<FfmpegVersion, std::string> probe();

  // Streams. The new stream, or the text why it did not start.
  std::variant<StartedStream, std::string> startStream(std::string_view videoCodec);
  void feedStream(std::uint32_t id, std::span<const std::uint8_t> bytes);
  void stopStream(std::uint32_t id);
  // What the application's exit does: every running stream stopped as by stopStream.
  void stopAllStreams();
  // Waits until the status readers of every stream started so far have ended (and sent "stopped"); a
  // stopped ffmpeg ends within the reaper's grace time. The owner of `events` calls this before dropping it.
  void waitForStatusReaders();

private:
  struct Recording {
    FilePtr file;
    std::filesystem::path path;
  };
  struct Stream {
    std::unique_ptr<platform::ChildProcess> process;
    std::shared_ptr<StreamWriter> writer;
  };

  // Status readers still running; the destructor waits for them.
  struct Readers {
    std::mutex mutex;
    std::condition_variable done;
    int active = 0;
  };

  std::uint32_t nextId();
  std::string ffmpegProgram() const;
  void reap(Stream stream);

  SettingsReader& settings_;
  Events& events_;
  std::shared_ptr<platform::ProcessLauncher> launcher_;
  std::shared_ptr<platform::FileManager> fileManager_;
  std::atomic<std::uint32_t> counter_{1};
  std::mutex mutex_;
  std::map<std::uint32_t, Recording> recordings_;
  std::map<std::uint32_t, Stream> streams_;
  std::shared_ptr<Readers> readers_ = std::make_shared<Readers>();
};

// The page's commands of the media outputs.
std::vector<Command> mediaCommands(std::shared_ptr<Media> media);
// The media module: stops every stream at exit and waits for their status readers before it is dropped.
Module mediaModule(const ModuleContext& context);

// --- Pieces of the media outputs with rules of their own (used by Media, tested on their own). ---

// "Pradnel 2025-03-07 09-05-42": the name of a recording opened at that local time, without extension.
std::string recordingStem(const std::tm& local);
// The extensions a recording file may have: letters and digits only, so the name stays in its folder.
bool validExtension(std::string_view ext);
// Creates `folder/stem.ext` without ever replacing a file: when the name (or the MP4 its remux will write,
// or a name in `taken`) exists, " (2)", " (3)", ... is added to the stem. The file and its path, or the
// system's message.
struct CreatedFile {
  FilePtr file;
  std::filesystem::path path;
};
std::variant<CreatedFile, std::string>
createRecordingFile(const std::filesystem::path& folder, const std::string& stem, const std::string& ext,
                    const std::function<bool(const std::filesystem::path&)>& taken);

std::vector<std::string> remuxArguments(const std::string& input, const std::string& output);
std::string publishUrl(std::string_view server, std::string_view key);
std::vector<std::string> streamArguments(std::string_view videoCodec, std::uint64_t bitrateKbps,
                                         std::uint64_t fps, const std::string& url);

// Turns ffmpeg's error output into "stream:status" payloads: pieces cut at "\r", trimmed, the stream key
// masked, "bitrate=" read as a live bit rate, anything else a log line.
class StreamStatusParser {
public:
  using Sink = std::function<void(Json)>;
  // `maskedPart` is the text after the publish URL's last "/"; `key` is the whole stream key.
  StreamStatusParser(std::string maskedPart, std::string key, Sink sink);
  void feed(std::span<const std::uint8_t> bytes);
  // The output ended: what is left after the last "\r" is one more piece.
  void finish();
  // The payload for one piece, or null when the piece is empty.
  Json payloadFor(std::string_view piece) const;

private:
  std::string maskedPart_;
  std::string key_;
  Sink sink_;
  std::string pending_;
};

} // namespace vp
