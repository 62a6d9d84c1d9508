// Recording ingest through the chunk command and remux of a 10-minute 1080p30 recording.
// Figures: "x_realtime" = how many times the need of a 10 Mbit/s recording the ingest covers; the remux
// benchmark's wall time per close.
#include "media.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vp;

constexpr std::size_t CHUNK = 1'250'000;             // one second of a 10 Mbit/s recording
constexpr double REALTIME_BYTES_PER_SECOND = 1.25e6; // 10 Mbit/s

// Settings held in memory. read goes down one key at a time and gives null as soon as a key is
// missing or the current value is not an object: {"record", "folder"} finds the folder, while a
// further key below it gives null because the folder is a string.
struct Settings : SettingsReader {
  Json doc;
  Json read(std::initializer_list<std::string_view> path) const override {
    const Json* at = &doc;
    for (auto name : path) {
      if (!at->is_object() || !at->contains(std::string(name)))
        return nullptr;
      // Indexing a const Json with a missing key is undefined, so this relies on the contains
      // check above.
      at = &(*at)[std::string(name)];
    }
    return *at;
  }
};

struct NoEvents : Events {
  void emit(const std::string&, Json) override {}
};

// mkdtemp replaces the six X characters in place, so it needs a writable buffer ending in a zero
// byte, which the copied range lacks until push_back. The returned pointer leads into that buffer
// and is turned into a path before the buffer goes.
fs::path tempFolder() {
  std::string pattern = (fs::temp_directory_path() / "vp-media-bench-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data());
}

// Drives the three recording commands through their handlers, found by name, with no channel in
// between. Opening and closing lie outside the measured loop.
void BM_RecChunkIngest(benchmark::State& state) {
  fs::path folder = tempFolder();
  Settings settings;
  settings.doc = {{"record", {{"folder", folder.string()}, {"remux", false}}}};
  NoEvents events;
  auto media = std::make_shared<Media>(settings, events);
  CommandHandler open, chunk, close;
  for (auto& c : mediaCommands(media)) {
    if (c.name == "rec_open")
      open = c.handler;
    if (c.name == "rec_chunk")
      chunk = c.handler;
    if (c.name == "rec_close")
      close = c.handler;
  }
  CommandResult opened = open(Request{"rec_open", {{"ext", "webm"}}, std::nullopt, {}});
  // The id comes back as a number but travels as text in the x-id header of a chunk; rec_close
  // takes it as a number again.
  std::string id = std::to_string(opened.json()["id"].get<std::uint32_t>());
  std::vector<std::uint8_t> body(CHUNK);
  // A repeating pattern of 256 different bytes, beginning 0, 131, 6, 137, instead of a body of
  // zeros.
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<std::uint8_t>(i * 131);
  for (auto _ : state) {
    // A request as the channel hands it over: a body of its own per call.
    Request request{"rec_chunk", nullptr, body, {{"x-id", id}}};
    CommandResult r = chunk(request);
    if (!r.ok())
      state.SkipWithError(r.error().c_str());
  }
  close(Request{"rec_close", {{"id", std::stoul(id)}}, std::nullopt, {}});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
  // Bytes divided by 1.25e6 are seconds of recording, and kIsRate divides those by the elapsed
  // time: 500 chunks in 2 s give 250. UseRealTime below makes that the wall time, so waiting for
  // the file system counts too.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * CHUNK / REALTIME_BYTES_PER_SECOND,
                         benchmark::Counter::kIsRate);
  fs::remove_all(folder);
}
BENCHMARK(BM_RecChunkIngest)->Unit(benchmark::kMillisecond)->UseRealTime();

// True only when the program ran to completion and reported success; any other outcome of the
// launcher holds no CompletedProcess and gives false.
bool runFfmpeg(const std::vector<std::string>& args) {
  auto ran = platform::makeProcessLauncher()->run({.program = "ffmpeg", .args = args});
  auto* done = std::get_if<platform::CompletedProcess>(&ran);
  return done && done->status.success();
}

// A 10-minute 1080p30 H.264 + Opus recording at about 10 Mbit/s: ten seconds encoded with the fastest
// preset, then repeated by stream copy.
const fs::path& tenMinuteRecording() {
  // Statics, so the costly encoding happens once, on the first call. The folder must be declared
  // first because the lambda for the file uses it.
  static fs::path folder = tempFolder();
  static fs::path file = [] {
    fs::path piece = folder / "piece.mkv";
    fs::path whole = folder / "ten-minutes.mkv";
    // The piece lasts 10 s, and -stream_loop 59 repeats it 59 more times: 60 × 10 s = 600 s. The
    // second command runs only if the first succeeded.
    bool ok = runFfmpeg({"-hide_banner", "-loglevel", "error",       "-y",
                         "-f",           "lavfi",     "-i",          "testsrc2=size=1920x1080:rate=30",
                         "-f",           "lavfi",     "-i",          "sine=frequency=440:sample_rate=48000",
                         "-t",           "10",        "-c:v",        "libx264",
                         "-preset",      "ultrafast", "-b:v",        "10M",
                         "-g",           "60",        "-c:a",        "libopus",
                         "-b:a",         "128k",      piece.string()}) &&
              runFfmpeg({"-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "59", "-i",
                         piece.string(), "-map", "0", "-c", "copy", whole.string()});
    fs::remove(piece);
    // An empty path stands for failure, and the benchmark tests for it before using the file.
    return ok ? whole : fs::path();
  }();
  return file;
}

void BM_RemuxTenMinutes1080p(benchmark::State& state) {
  const fs::path& source = tenMinuteRecording();
  if (source.empty()) {
    state.SkipWithError("could not make the 10-minute recording");
    return;
  }
  fs::path folder = tempFolder();
  Settings settings;
  settings.doc = {{"record", {{"folder", folder.string()}, {"remux", true}}}, {"ffmpegPath", "ffmpeg"}};
  NoEvents events;
  Media media(settings, events);
  for (auto _ : state) {
    state.PauseTiming();
    auto opened = media.openRecording("mkv");
    auto& rec = std::get<OpenedRecording>(opened);
    // copy_file without options refuses an existing target, so the file made by openRecording is
    // removed first. The long recording then stands under the path that closeRecording works with.
    fs::remove(rec.file);
    fs::copy_file(source, rec.file);
    // The chunks were written earlier; only the close (file close plus remux) is timed.
    std::fstream(rec.file, std::ios::in | std::ios::out).close();
    state.ResumeTiming();
    auto closed = media.closeRecording(rec.id);
    // The timer stops before the result is checked and deleted, so neither adds to the time of the
    // close.
    state.PauseTiming();
    if (closed && closed->warning)
      state.SkipWithError(closed->warning->c_str());
    if (closed)
      fs::remove(closed->file);
    state.ResumeTiming();
  }
  state.counters["source_MB"] = static_cast<double>(fs::file_size(source)) / 1e6;
  fs::remove_all(folder);
}
// A single close is measured, since each one processes the full ten minutes.
BENCHMARK(BM_RemuxTenMinutes1080p)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
