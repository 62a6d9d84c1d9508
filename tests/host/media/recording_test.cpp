// Recording files: opening, writing chunks, closing with and without remux, probing and revealing.
#include "media_support.h"

#include <regex>

namespace vp::test {
namespace {

// Drives recordings through the same command handlers a client would call, inside a temporary
// folder, then compares the JSON answers and the bytes left on disk. A typical test opens a
// recording, pushes chunks with its id in the x-id header, closes it and checks which file
// remains. Shell scripts stand in for ffmpeg where a failure must be exact; the real program runs
// where codecs matter. Tests change behaviour by merging settings before the command that reads
// them. The members depend on each other in declaration order: folder needs dir, settings needs
// folder, media needs settings and events, and handlers needs media.
struct RecordingTest : ::testing::Test {
  TempDir dir;
  // None of these three levels exists at the start, so opening a recording has to create the
  // parents too. The space in the last name also goes through the ffmpeg command line.
  fs::path folder = dir.path() / "a" / "b" / "Vandrel Pradnel";
  FakeSettings settings{
      Json{{"record", {{"folder", folder.string()}, {"remux", true}}}, {"ffmpegPath", "ffmpeg"}}};
  RecordedEvents events;
  std::shared_ptr<Media> media = std::make_shared<Media>(settings, events);
  std::map<std::string, CommandHandler> handlers = [this] {
    std::map<std::string, CommandHandler> m;
    for (auto& c : mediaCommands(media))
      m[c.name] = c.handler;
    return m;
  }();

  // Sends JSON arguments with no byte body and no headers. An unknown command name makes at()
  // throw, which fails the test instead of passing unnoticed.
  CommandResult call(const std::string& name, Json args) {
    return handlers.at(name)(Request{name, std::move(args), std::nullopt, {}});
  }
  // An empty xid leaves the header out altogether, so that case tests a missing x-id and not a
  // blank one.
  CommandResult chunk(const std::string& xid, std::vector<std::uint8_t> body) {
    std::map<std::string, std::string> headers;
    if (!xid.empty())
      headers["x-id"] = xid;
    return handlers.at("rec_chunk")(Request{"rec_chunk", nullptr, std::move(body), headers});
  }
  // A value-returning helper cannot use ASSERT, so a failed open is first reported by the EXPECT
  // and then ends the test when std::get throws.
  OpenedRecording open(const std::string& ext) {
    auto opened = media->openRecording(ext);
    EXPECT_TRUE(std::holds_alternative<OpenedRecording>(opened));
    return std::get<OpenedRecording>(opened);
  }
  // Feeds a real media file in one-second pieces through the chunk command.
  void feed(std::uint32_t id, const fs::path& file) {
    for (auto& piece : splitFile(file, 3)) {
      // A failed ASSERT leaves only this helper, not the calling test. The callers compare the
      // file's bytes afterwards, so a half-fed recording still fails there.
      CommandResult r = chunk(std::to_string(id), piece);
      ASSERT_TRUE(r.ok()) << r.error();
    }
  }
};

TEST_F(RecordingTest, OpenNamesTheFileByLocalTimeAndCreatesTheFolderWithItsParents) {
  // The clock can tick while the command runs, so the times on both sides are kept and the name
  // may match any second between them. With before = 100 and after = 101, two names are
  // acceptable.
  std::time_t before = std::time(nullptr);
  CommandResult r = call("rec_open", {{"ext", "mkv"}});
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.json()["id"], 1);
  fs::path file = r.json()["file"].get<std::string>();
  EXPECT_EQ(file.parent_path(), folder);
  EXPECT_TRUE(fs::is_regular_file(file));
  std::vector<std::string> expected;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    expected.push_back(recordingStem(local) + ".mkv");
  }
  EXPECT_NE(std::find(expected.begin(), expected.end(), file.filename().string()), expected.end())
      << file.filename();
}

TEST_F(RecordingTest, StemIsZeroPaddedLocalDateAndTime) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and prints as 03.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 42;
  EXPECT_EQ(recordingStem(t) + ".mkv", "Pradnel 2025-03-07 09-05-42.mkv");
}

TEST_F(RecordingTest, IdsComeFromOneCounterSharedWithStreams) {
  fs::path fake = writeScript(dir.path() / "ffmpeg-fake", "cat >/dev/null");
  settings.merge({{"ffmpegPath", fake.string()}, {"stream", {{"server", "rtmp://x/live"}, {"key", "k"}}}});
  EXPECT_EQ(open("mkv").id, 1u);
  auto started = media->startStream("vp8");
  ASSERT_TRUE(std::holds_alternative<StartedStream>(started));
  EXPECT_EQ(std::get<StartedStream>(started).id, 2u);
  EXPECT_EQ(open("webm").id, 3u);
  media->stopStream(2);
  // Stopping does not wait for the child, so the test waits for the event before the fixture and
  // its folder are torn down.
  EXPECT_TRUE(events.waitForState("stopped"));
}

TEST_F(RecordingTest, AnExistingNameIsNeverOverwritten) {
  // createRecordingFile is called directly here, and the two files below need the folder to be
  // there already.
  fs::create_directories(folder);
  writeFile(folder / "Pradnel X.mkv", "old");
  writeFile(folder / "Pradnel X (2).mp4", "finished earlier");
  // Answers false for every path, so only the files on disk decide which name is free.
  auto none = [](const fs::path&) { return false; };
  // The plain name is taken by the old MKV. The name with (2) has no MKV but has an MP4, which a
  // later remux would hit, so the search goes on to (3).
  auto created = createRecordingFile(folder, "Pradnel X", "mkv", none);
  ASSERT_TRUE(std::holds_alternative<CreatedFile>(created));
  // " (2)" would remux over the finished MP4 of that name, so the next free one is taken.
  EXPECT_EQ(std::get<CreatedFile>(created).path, folder / "Pradnel X (3).mkv");
  EXPECT_EQ(readFile(folder / "Pradnel X.mkv"), "old");
  EXPECT_EQ(readFile(folder / "Pradnel X (2).mp4"), "finished earlier");

  // A recording that is already MP4 is not remuxed, so the MKV of the same stem does not stand in
  // its way and the plain name is used.
  auto mp4 = createRecordingFile(folder, "Pradnel X", "mp4", none);
  ASSERT_TRUE(std::holds_alternative<CreatedFile>(mp4));
  EXPECT_EQ(std::get<CreatedFile>(mp4).path, folder / "Pradnel X.mp4");
}

TEST_F(RecordingTest, TwoRecordingsOpenedInTheSameSecondGetTwoFiles) {
  // If the clock ticks between the two calls the names differ anyway, so the test holds either
  // way; within one second it depends on the numbered suffix.
  OpenedRecording a = open("mkv");
  OpenedRecording b = open("mkv");
  EXPECT_NE(a.file, b.file);
  EXPECT_TRUE(fs::exists(a.file));
  EXPECT_TRUE(fs::exists(b.file));
}

TEST_F(RecordingTest, OpenRejectsWithTheSystemMessageWhenTheFolderCannotBeMade) {
  // A regular file sits where a parent folder is needed, so creating the subfolder fails whatever
  // rights the user has.
  writeFile(dir.path() / "plain", "");
  settings.merge({{"record", {{"folder", (dir.path() / "plain" / "sub").string()}}}});
  CommandResult r = call("rec_open", {{"ext", "mkv"}});
  ASSERT_FALSE(r.ok());
  // The text comes from the system, so only its presence is checked.
  EXPECT_FALSE(r.error().empty());
  // No id was used up.
  settings.merge({{"record", {{"folder", folder.string()}}}});
  EXPECT_EQ(open("mkv").id, 1u);
}

TEST_F(RecordingTest, OpenRefusesAnExtensionThatWouldLeaveTheFolder) {
  // Separators, an empty extension and a space are all refused with one message, before a file is
  // made.
  for (std::string ext : {"../../x", "", "a/b", "mk v"}) {
    CommandResult r = call("rec_open", {{"ext", ext}});
    ASSERT_FALSE(r.ok()) << ext;
    EXPECT_EQ(r.error(), "extensão de arquivo inválida");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST_F(RecordingTest, ChunksAreAppendedInOrder) {
  OpenedRecording rec = open("webm");
  std::string id = std::to_string(rec.id);
  ASSERT_TRUE(chunk(id, {'a', 'b'}).ok());
  // A leading plus is accepted as the same id, and an empty chunk succeeds without adding bytes.
  ASSERT_TRUE(chunk("+" + id, {}).ok());
  ASSERT_TRUE(chunk(id, {'c'}).ok());
  // The recording is still open here, so chunks must be readable as soon as their command has
  // answered. Holding bytes in a buffer until the close would break this.
  EXPECT_EQ(readFile(rec.file), "abc");
}

TEST_F(RecordingTest, ChunkRejections) {
  OpenedRecording rec = open("webm");
  // The first case has a valid id but a JSON body, which is refused with its own message. The
  // others fail on the id: missing, zero, unknown, trailing letter, negative, too large.
  // 4294967297 is 2^32 + 1 and would turn into 1, the open recording's id, if it were cut to 32
  // bits.
  struct Case {
    std::string xid;
    bool jsonBody;
    std::string error;
  } cases[] = {
      {std::to_string(rec.id), true, "pedaço precisa vir como bytes"},
      {"", false, "gravação não encontrada"},
      {"0", false, "gravação não encontrada"},
      {"99", false, "gravação não encontrada"},
      {"1a", false, "gravação não encontrada"},
      {"-1", false, "gravação não encontrada"},
      {"4294967297", false, "gravação não encontrada"},
  };
  for (const auto& c : cases) {
    CommandResult r = c.jsonBody ? handlers.at("rec_chunk")(Request{
                                       "rec_chunk", Json{{"data", "x"}}, std::nullopt, {{"x-id", c.xid}}})
                                 : chunk(c.xid, {'x'});
    ASSERT_FALSE(r.ok()) << c.xid;
    EXPECT_EQ(r.error(), c.error) << c.xid;
  }
  // The recording is open throughout, so an empty file shows that none of the refused chunks was
  // written.
  EXPECT_EQ(readFile(rec.file), "");
}

TEST_F(RecordingTest, RealRecordingsCloseIntoMp4WithVideoCopiedAndAacAudio) {
  const auto& fx = mediaFixtures();
  struct Case {
    fs::path input;
    std::string ext;
    std::string video;
  } cases[] = {{fx.h264Mkv, "mkv", "h264"}, {fx.vp9Webm, "webm", "vp9"}};
  for (const auto& c : cases) {
    OpenedRecording rec = open(c.ext);
    feed(rec.id, c.input);
    // This has to be compared before the close, because a successful remux deletes the original.
    EXPECT_EQ(readFile(rec.file), readFile(c.input));
    CommandResult r = call("rec_close", {{"id", rec.id}});
    ASSERT_TRUE(r.ok());
    fs::path mp4 = fs::path(rec.file).replace_extension("mp4");
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"file", mp4.string()}}));
    EXPECT_FALSE(fs::exists(rec.file));
    // The probe lists a codec name followed by its stream type. The video codec must be the
    // input's own, which shows it was copied, while the audio must have become AAC with no Opus
    // left.
    std::string streams = probeStreams(mp4);
    EXPECT_NE(streams.find(c.video + ",video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("opus"), std::string::npos) << streams;
  }
}

TEST_F(RecordingTest, Vp8WebmCannotGoIntoMp4AndIsKeptWithFfmpegsLastLine) {
  OpenedRecording rec = open("webm");
  feed(rec.id, mediaFixtures().vp8Webm);
  CommandResult r = call("rec_close", {{"id", rec.id}});
  // A failed remux is not a failed command: the answer stays ok, names the original file and
  // explains itself in a warning.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.json()["file"], rec.file);
  EXPECT_EQ(r.json()["warning"], "Remux falhou, arquivo original mantido: Conversion failed!");
  EXPECT_EQ(readFile(rec.file), readFile(mediaFixtures().vp8Webm));
  EXPECT_FALSE(fs::exists(fs::path(rec.file).replace_extension("mp4"))) << "no empty MP4 beside it";
}

// The first script finds its output path with eval: with 9 arguments, $# becomes 9 and the second
// pass reads ${9}, the last one. It leaves a partial MP4 for the close to remove. The second
// script writes nothing, so a file found under the MP4's name must belong to someone else.
TEST_F(RecordingTest, AFailedRemuxRemovesWhatFfmpegWroteAndNothingElse) {
  // Writes part of its output file (its last argument), then fails.
  settings.merge({{"ffmpegPath",
                   writeScript(dir.path() / "partial", "eval out=\\${$#}\nprintf parcial > \"$out\"\nexit 1")
                       .string()}});
  OpenedRecording rec = open("mkv");
  ASSERT_TRUE(chunk(std::to_string(rec.id), {'m'}).ok());
  fs::path mp4 = fs::path(rec.file).replace_extension("mp4");
  CommandResult r = call("rec_close", {{"id", rec.id}});
  EXPECT_EQ(r.json()["file"], rec.file);
  EXPECT_EQ(readFile(rec.file), "m");
  EXPECT_FALSE(fs::exists(mp4));

  // A file that took the MP4's name after the recording was opened is not ffmpeg's: it stays.
  settings.merge({{"ffmpegPath", writeScript(dir.path() / "silent", "exit 1").string()}});
  rec = open("mkv");
  ASSERT_TRUE(chunk(std::to_string(rec.id), {'n'}).ok());
  mp4 = fs::path(rec.file).replace_extension("mp4");
  // Written after the open on purpose: had it been there before, the search for a free name would
  // have skipped this stem.
  writeFile(mp4, "alheio");
  r = call("rec_close", {{"id", rec.id}});
  EXPECT_EQ(r.json()["file"], rec.file);
  EXPECT_EQ(readFile(rec.file), "n");
  EXPECT_EQ(readFile(mp4), "alheio");
}

TEST_F(RecordingTest, FileIsReturnedUntouchedWithoutRemux) {
  struct Case {
    Json remux;
    std::string ext;
  } cases[] = {{false, "mkv"}, {true, "mp4"}, {nullptr, "mp4"}};
  for (const auto& c : cases) {
    // The program does not exist, so an attempted remux would add a warning to the answer. The
    // exact comparison below therefore also shows that ffmpeg was not started.
    settings.merge({{"record", {{"remux", c.remux}}}, {"ffmpegPath", (dir.path() / "missing").string()}});
    OpenedRecording rec = open(c.ext);
    ASSERT_TRUE(chunk(std::to_string(rec.id), {'x', 'y'}).ok());
    CommandResult r = call("rec_close", {{"id", rec.id}});
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"file", rec.file}}));
    EXPECT_EQ(readFile(rec.file), "xy");
  }
}

TEST_F(RecordingTest, RemuxFailuresKeepTheOriginalWithTheirWarnings) {
  // Prints two lines to standard error and ends the last with CR LF. Only that last line belongs
  // in the warning, without its line ending.
  fs::path failing =
      writeScript(dir.path() / "failing", "echo 'primeira' >&2\nprintf 'ultima linha\\r\\n' >&2\nexit 3");
  fs::path silent = writeScript(dir.path() / "silent", "exit 1");
  struct Case {
    std::string program;
    std::string warning;
  } cases[] = {
      {(dir.path() / "missing").string(),
       "ffmpeg indisponível, arquivo original mantido: No such file or directory"},
      {failing.string(), "Remux falhou, arquivo original mantido: ultima linha"},
      {silent.string(), "Remux falhou, arquivo original mantido: "},
  };
  // The originals stay on disk from one round to the next, so rounds within the same second rely
  // on the numbered names.
  for (const auto& c : cases) {
    settings.merge({{"ffmpegPath", c.program}});
    OpenedRecording rec = open("mkv");
    ASSERT_TRUE(chunk(std::to_string(rec.id), {'m'}).ok());
    CommandResult r = call("rec_close", {{"id", rec.id}});
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"file", rec.file}, {"warning", c.warning}})) << c.program;
    EXPECT_EQ(readFile(rec.file), "m");
  }
}

TEST_F(RecordingTest, SecondCloseAndUnknownIdsAnswerNotOk) {
  settings.merge({{"record", {{"remux", false}}}});
  OpenedRecording rec = open("mkv");
  EXPECT_EQ(call("rec_close", {{"id", rec.id}}).json()["ok"], true);
  // The whole object is compared, so an unknown or already closed id yields ok false with no file
  // and no error text. Id 0 falls in the same group because ids start at 1.
  EXPECT_EQ(call("rec_close", {{"id", rec.id}}).json(), (Json{{"ok", false}}));
  EXPECT_EQ(call("rec_close", {{"id", 0}}).json(), (Json{{"ok", false}}));
  EXPECT_EQ(call("rec_close", {{"id", 12345}}).json(), (Json{{"ok", false}}));
  // Chunks for a closed recording are rejected.
  EXPECT_EQ(chunk(std::to_string(rec.id), {'x'}).error(), "gravação não encontrada");
  // The shell's own argument check.
  EXPECT_FALSE(call("rec_close", Json::object()).ok());
}

TEST_F(RecordingTest, ProbeReportsTheFirstLineOrNotFound) {
  Json ok = call("ffmpeg_probe", nullptr).json();
  EXPECT_EQ(ok["ok"], true);
  // rfind with position 0 can only match at the very start, so this is a starts-with test.
  EXPECT_EQ(ok["version"].get<std::string>().rfind("ffmpeg version ", 0), 0u) << ok;
  EXPECT_EQ(ok["version"].get<std::string>().find('\n'), std::string::npos);

  // The octal escape 377 becomes the byte 0xFF, which is not valid UTF-8 and comes back as the
  // replacement character EF BF BD. The carriage return and the second line must be gone.
  fs::path crlf = writeScript(dir.path() / "crlf", "printf 'versao \\377 um\\r\\nsegunda\\n'");
  settings.merge({{"ffmpegPath", crlf.string()}});
  EXPECT_EQ(call("ffmpeg_probe", nullptr).json(),
            (Json{{"ok", true}, {"version", "versao \xEF\xBF\xBD um"}}));

  // A program that prints a line but exits with 1 gets the same answer as one that is missing, so
  // the exit code counts as well as the output.
  Json notFound = {{"ok", false}, {"error", "ffmpeg não encontrado no PATH"}};
  settings.merge({{"ffmpegPath", writeScript(dir.path() / "exit1", "echo x; exit 1").string()}});
  EXPECT_EQ(call("ffmpeg_probe", nullptr).json(), notFound);
  settings.merge({{"ffmpegPath", (dir.path() / "missing").string()}});
  EXPECT_EQ(call("ffmpeg_probe", nullptr).json(), notFound);
}

} // namespace
} // namespace vp::test
