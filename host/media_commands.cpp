// The media commands: decode the arguments, call Media, answer. These commands fail in the answer object
// ({"ok": false, "error": ...}) rather than as rejections, as the page expects of them.
#include "media.h"

namespace vp {
namespace {

// An unknown id gives only {"ok": false}, without an error text. A skipped remux still counts as
// success: file then names the original recording and warning says why it was kept.
Json closeAnswer(const std::optional<ClosedRecording>& closed) {
  if (!closed)
    return Json{{"ok", false}};
  Json answer{{"ok", true}, {"file", closed->file}};
  if (closed->warning)
    answer["warning"] = *closed->warning;
  return answer;
}

Json probeAnswer(const std::variant<FfmpegVersion, std::string>& probed) {
  if (auto* error = std::get_if<std::string>(&probed))
    return Json{{"ok", false}, {"error", *error}};
  return Json{{"ok", true}, {"version", std::get<FfmpegVersion>(probed).line}};
}

// A stream that did not start still resolves the page's call, so the page must look at ok before
// it uses id.
Json startAnswer(const std::variant<StartedStream, std::string>& started) {
  if (auto* error = std::get_if<std::string>(&started))
    return Json{{"ok", false}, {"error", *error}};
  return Json{{"ok", true}, {"id", std::get<StartedStream>(started).id}};
}

} // namespace

// Each handler that captures media shares its ownership, so Media lives at least as long as the
// command table.
std::vector<Command> mediaCommands(std::shared_ptr<Media> media) {
  std::vector<Command> commands;
  commands.push_back({"ffmpeg_probe", CommandThread::Main,
                      [media](const Request&) { return CommandResult::value(probeAnswer(media->probe())); }});
  commands.push_back({"rec_open", CommandThread::Main, [media](const Request& request) {
                        Args args(request);
                        std::string ext = args.text("ext");
                        if (args.failure())
                          return *args.failure();
                        auto opened = media->openRecording(ext);
                        // A failure to open is a rejection here, so the page gets an error value
                        // instead of an answer with ok set to false.
                        if (auto* e = std::get_if<std::string>(&opened))
                          return CommandResult::reject(*e);
                        auto& rec = std::get<OpenedRecording>(opened);
                        // The page sends this id back in the "x-id" header of rec_chunk and as the
                        // "id" argument of rec_close.
                        return CommandResult::value(Json{{"file", rec.file}, {"id", rec.id}});
                      }});
  commands.push_back({"rec_chunk", CommandThread::Main, [media](const Request& request) {
                        // A JSON call has no body and is refused before any id is read. An empty
                        // body is still a body and goes on to writeChunk as zero bytes.
                        if (!request.body)
                          return CommandResult::reject("pedaço precisa vir como bytes");
                        // The body is entirely chunk data, so the id travels in a header: "x-id"
                        // of "7" selects recording 7, and a missing header gives 0, which matches
                        // no recording.
                        if (auto e = media->writeChunk(parseXId(request), *request.body))
                          return CommandResult::reject(*e);
                        return CommandResult::unit();
                      }});
  // Async because closeRecording waits for ffmpeg, and a long remux would otherwise hold up the
  // main thread.
  commands.push_back({"rec_close", CommandThread::Async, [media](const Request& request) {
                        Args args(request);
                        std::uint32_t id = args.integer("id");
                        if (args.failure())
                          return *args.failure();
                        return CommandResult::value(closeAnswer(media->closeRecording(id)));
                      }});
  commands.push_back({"rec_reveal", CommandThread::Main, [media](const Request& request) {
                        Args args(request);
                        std::string file = args.text("file");
                        if (args.failure())
                          return *args.failure();
                        // reveal reports nothing back, so the answer does not tell the page
                        // whether the file was shown.
                        media->reveal(file);
                        return CommandResult::unit();
                      }});
  commands.push_back({"stream_start", CommandThread::Main, [media](const Request& request) {
                        Args args(request);
                        std::string codec = args.text("videoCodec");
                        if (args.failure())
                          return *args.failure();
                        return CommandResult::value(startAnswer(media->startStream(codec)));
                      }});
  commands.push_back({"stream_chunk", CommandThread::Main, [media](const Request& request) {
                        // Never fails: the stream's fate reaches the page through "stream:status".
                        if (request.body)
                          media->feedStream(parseXId(request), *request.body);
                        // feedStream returns nothing, so this answer does not prove that ffmpeg
                        // got the bytes: StreamWriter drops chunks that do not fit its queue of 32
                        // chunks or 8 MiB.
                        return CommandResult::unit();
                      }});
  commands.push_back({"stream_stop", CommandThread::Main, [media](const Request& request) {
                        Args args(request);
                        std::uint32_t id = args.integer("id");
                        if (args.failure())
                          return *args.failure();
                        // An unknown id is answered just like a running stream's.
                        media->stopStream(id);
                        return CommandResult::unit();
                      }});
  return commands;
}

Module mediaModule(const ModuleContext& context) {
  // Media keeps references to the settings and events, so both must outlive it. With no launcher
  // or file manager passed, the constructor makes the platform's own.
  auto media = std::make_shared<Media>(context.settings, context.events);
  // stop must run before join: waitForStatusReaders blocks until no reader is active, and the
  // reader of a stream that is still running would keep it waiting. The Media destructor makes the
  // same two calls in the same order.
  return Module{
      .name = "media",
      .state = media,
      .commands = mediaCommands(media),
      .stop = [media] { media->stopAllStreams(); },
      // The streams' status readers emit through the shell; they end within the stop grace time.
      .join = [media] { media->waitForStatusReaders(); },
  };
}

} // namespace vp
