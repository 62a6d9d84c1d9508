// Live streams: the ffmpeg command line, the status reader, stopping, and publishing into nginx-rtmp.
#include "media_support.h"

namespace vp::test {
namespace {

using namespace std::chrono_literals;

// Checks live streaming from the command handlers down to the bytes a server receives. Most tests
// replace ffmpeg with a small shell script that records its arguments, stores its input, prints
// set status lines or hangs, then compare the answers and the stream:status events. The queueing
// writer and the status parser are also tested alone, where limits and cuts can be set exactly.
// The last tests run the real ffmpeg against a local RTMP server. Stopping does not wait for the
// child, so tests wait for the stopped event before judging what was left behind.
struct StreamTest : ::testing::Test {
  TempDir dir;
  fs::path argsFile = dir.path() / "args.txt";
  // Writes its arguments one per line, swallows its input and ends with it.
  fs::path recorder = writeScript(dir.path() / "ffmpeg-args",
                                  "printf '%s\\n' \"$@\" > '" + argsFile.string() + "'\ncat >/dev/null");
  // The server ends in three slashes on purpose: the expected command line has exactly one between
  // it and the key.
  FakeSettings settings{
      Json{{"stream",
            {{"server", "rtmp://servidor.exemplo/live///"}, {"key", "abcdefghij"}, {"bitrateKbps", 4500}}},
           {"output", {{"fps", 30}}},
           {"ffmpegPath", recorder.string()}}};
  RecordedEvents events;
  std::shared_ptr<Media> media = std::make_shared<Media>(settings, events);
  std::map<std::string, CommandHandler> handlers = [this] {
    std::map<std::string, CommandHandler> m;
    for (auto& c : mediaCommands(media))
      m[c.name] = c.handler;
    return m;
  }();

  CommandResult call(const std::string& name, Json args) {
    return handlers.at(name)(Request{name, std::move(args), std::nullopt, {}});
  }
  // Expects success with a null answer for every id, because chunks that have nowhere to go are
  // dropped without an error.
  void chunk(std::uint32_t id, std::vector<std::uint8_t> body) {
    CommandResult r = handlers.at("stream_chunk")(
        Request{"stream_chunk", nullptr, std::move(body), {{"x-id", std::to_string(id)}}});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.json().is_null());
  }
  // Falls back to 0 when the answer has no id; real ids start at 1, so later checks cannot mistake
  // it for a stream.
  std::uint32_t start(const std::string& codec) {
    CommandResult r = call("stream_start", {{"videoCodec", codec}});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.json()["ok"], true) << r.json();
    return r.json().value("id", 0u);
  }
  std::vector<std::string> recordedArgs() {
    std::vector<std::string> lines;
    // The shell creates the file before printf has written to it, so a short pause follows its
    // appearance to let the arguments arrive.
    for (int i = 0; i < 500 && !fs::exists(argsFile); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    std::istringstream in(readFile(argsFile));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
};

// Splits on white space, so it can only describe command lines whose arguments contain no spaces.
std::vector<std::string> split(const std::string& words) {
  std::istringstream in(words);
  std::vector<std::string> out;
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

TEST_F(StreamTest, CommandLinesAreWordForWord) {
  const std::string head = "-hide_banner -loglevel warning -stats -fflags +genpts -i pipe:0 ";
  const std::string tail = " -c:a aac -b:a 160k -ar 48000 -f flv rtmp://servidor.exemplo/live/abcdefghij";
  // Bit rate and frame rate are JSON so that wrong types can be tried. The buffer is twice the bit
  // rate and the key frame interval twice the frame rate: 2500 and 25 give 5000k and 50. A
  // negative, fractional, text or null value counts as 0. Only lower-case h264 is copied; H264 is
  // encoded again.
  struct Case {
    std::string codec;
    Json bitrate;
    Json fps;
    std::string video;
  } cases[] = {
      {"vp8", 4500, 30,
       "-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -b:v 4500k -maxrate 4500k "
       "-bufsize 9000k -g 60"},
      {"h264", 4500, 30, "-c:v copy"},
      {"H264", 2500, 25,
       "-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -b:v 2500k -maxrate 2500k "
       "-bufsize 5000k -g 50"},
      {"vp9", -5, 29.5,
       "-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -b:v 0k -maxrate 0k -bufsize 0k -g "
       "0"},
      {"av1", "4500", nullptr,
       "-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -b:v 0k -maxrate 0k -bufsize 0k -g "
       "0"},
  };
  for (const auto& c : cases) {
    settings.merge({{"stream", {{"bitrateKbps", c.bitrate}}}, {"output", {{"fps", c.fps}}}});
    // Without this, recordedArgs would find the previous round's file and return its arguments.
    fs::remove(argsFile);
    std::uint32_t id = start(c.codec);
    // Compared argument by argument, so the order and the way the words are split count as well as
    // the text.
    EXPECT_EQ(recordedArgs(), split(head + c.video + tail)) << c.codec;
    media->stopStream(id);
  }
}

TEST_F(StreamTest, PublishUrlLosesEveryTrailingSlash) {
  EXPECT_EQ(publishUrl("rtmp://a/live///", "k"), "rtmp://a/live/k");
  EXPECT_EQ(publishUrl("rtmp://a/live", "k"), "rtmp://a/live/k");
}

TEST_F(StreamTest, MissingServerOrKeyStartsNothing) {
  const Json refused = {{"ok", false}, {"error", "Configure o servidor e a chave de transmissão."}};
  // An empty or non-text key and an empty or null server are all refused. The first two cases keep
  // a usable server, so the key alone causes the refusal.
  for (Json stream : {Json{{"key", ""}}, Json{{"key", 7}}, Json{{"key", "k"}, {"server", ""}},
                      Json{{"key", "k"}, {"server", nullptr}}}) {
    settings.merge({{"stream", stream}});
    EXPECT_EQ(call("stream_start", {{"videoCodec", "h264"}}).json(), refused) << stream;
    // Restores both values, so each round breaks only what its own case names.
    settings.merge({{"stream", {{"server", "rtmp://servidor.exemplo/live"}, {"key", "abcdefghij"}}}});
  }
  // Leaves time for a recorder started by mistake to write its arguments file.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(argsFile));
  // No id was taken: the next item is the first.
  EXPECT_EQ(start("h264"), 1u);
}

TEST_F(StreamTest, FfmpegThatCannotStartIsASoftFailure) {
  settings.merge({{"ffmpegPath", (dir.path() / "missing").string()}});
  // The command itself succeeds and carries the failure inside its JSON, with the system's message
  // after the prefix.
  EXPECT_EQ(call("stream_start", {{"videoCodec", "h264"}}).json(),
            (Json{{"ok", false}, {"error", "ffmpeg não iniciou: No such file or directory"}}));
}

TEST_F(StreamTest, ChunksReachFfmpegAndOthersAreDroppedSilently) {
  fs::path received = dir.path() / "received";
  settings.merge(
      {{"ffmpegPath", writeScript(dir.path() / "ff", "cat > '" + received.string() + "'").string()}});
  std::uint32_t id = start("h264");
  chunk(id, {'a', 'b'});
  // An empty chunk must not end the input: the c sent later still has to arrive.
  chunk(id, {});
  chunk(0, {'x'});
  chunk(id + 100, {'y'});
  // A JSON body is dropped with a successful answer here, whereas rec_chunk refuses one with an
  // error.
  CommandResult json = handlers.at("stream_chunk")(
      Request{"stream_chunk", Json{{"bytes", "z"}}, std::nullopt, {{"x-id", std::to_string(id)}}});
  EXPECT_TRUE(json.ok());
  chunk(id, {'c'});
  EXPECT_TRUE(call("stream_stop", {{"id", id}}).json().is_null());
  // The child writes the file and stopping does not wait for it, so its content is complete only
  // after this event.
  ASSERT_TRUE(events.waitForState("stopped"));
  EXPECT_EQ(readFile(received), "abc");
  // After the stop the id is gone: chunks and a second stop do nothing.
  chunk(id, {'d'});
  EXPECT_TRUE(call("stream_stop", {{"id", id}}).json().is_null());
  EXPECT_TRUE(call("stream_stop", {{"id", 4242}}).json().is_null());
}

// Everything the script prints goes to standard error. 2490.7 becomes 2491, the key in the warning
// is masked, N/A is no number and so becomes a log line, and the piece of blanks gives nothing.
// The last line has no carriage return and is reported when the output ends, its 358.5 rounded to
// 359.
TEST_F(StreamTest, StatusReaderReportsLiveLogAndExactlyOneStopped) {
  // Progress lines end in "\r"; log lines end in "\n" and stay in the piece the next "\r" closes.
  std::string script = "exec >&2\n"
                       "printf 'frame=1 bitrate=2490.7kbits/s\\r'\n"
                       "printf 'aviso: rtmp://servidor.exemplo/live/abcdefghij recusou\\n\\r'\n"
                       "printf 'frame=2 bitrate=N/A speed=1x\\r   \\r'\n"
                       "printf 'final bitrate= 358.5kbits/s\\n'\n"
                       "exit 1";
  settings.merge({{"ffmpegPath", writeScript(dir.path() / "ff", script).string()}});
  std::uint32_t id = start("h264");
  ASSERT_TRUE(events.waitForState("stopped"));
  // A second stopped event would arrive late, so the test pauses before comparing the full list.
  std::this_thread::sleep_for(200ms);
  auto got = events.payloads("stream:status");
  // The list must match in order and length. The stopped entry carries code 0 although the script
  // exits with 1.
  std::vector<Json> expected = {
      {{"state", "live"}, {"kbps", 2491}},
      {{"state", "log"}, {"message", "aviso: rtmp://servidor.exemplo/live/•••• recusou"}},
      {{"state", "log"}, {"message", "frame=2 bitrate=N/A speed=1x"}},
      {{"state", "live"}, {"kbps", 359}},
      {{"state", "stopped"}, {"code", 0}},
  };
  EXPECT_EQ(got, expected);
  // Ended by itself: the entry stays until the page stops it; its chunks are dropped.
  chunk(id, {'x'});
  media->stopStream(id);
}

TEST_F(StreamTest, StopEndsAnFfmpegThatNeverExitsAfterAboutFourSeconds) {
  // With exec, sleep takes the shell's place, so killing the child ends the sleep itself. It
  // ignores the end of its input, which leaves the forced end as the only way out.
  settings.merge({{"ffmpegPath", writeScript(dir.path() / "hung", "exec sleep 600").string()}});
  std::uint32_t id = start("h264");
  auto before = std::chrono::steady_clock::now();
  media->stopStream(id);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms); // the command does not wait
  ASSERT_TRUE(events.waitForState("stopped", 1, 20s));
  auto took = std::chrono::steady_clock::now() - before;
  // The lower bound sits a little under four seconds to allow for timing error; the upper one
  // leaves room for a busy machine.
  EXPECT_GE(took, 3800ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(events.countState("stopped"), 1u);
}

TEST_F(StreamTest, AnFfmpegThatStopsReadingHoldsUpNeitherChunksNorStop) {
  // Reads nothing: the pipe fills after its first 64 KiB, as with a server that never answers.
  settings.merge({{"ffmpegPath", writeScript(dir.path() / "stalled", "exec sleep 600").string()}});
  std::uint32_t id = start("h264");
  // 48 pieces of 1 MiB are pushed against a 64 KiB pipe and an 8 MiB queue, so most of them cannot
  // fit.
  std::vector<std::uint8_t> piece(1u << 20, 'v');
  // Far more than the pipe and the queue hold: each call still returns, the rest is dropped.
  for (int i = 0; i < 48; ++i)
    chunk(id, piece);
  // The stop has to answer although a write is stuck in the full pipe and the child will not read
  // again.
  EXPECT_TRUE(call("stream_stop", {{"id", id}}).json().is_null());
  ASSERT_TRUE(events.waitForState("stopped", 1, 20s));
}

TEST(StreamWriterTest, KeepsOrderDropsWhatDoesNotFitAndCancelsAStuckWrite) {
  TempDir dir;
  fs::path received = dir.path() / "received";
  // A child that reads only once told to, so the queue can be filled first.
  fs::path go = dir.path() / "go";
  fs::path reader =
      writeScript(dir.path() / "reader", "while [ ! -e '" + go.string() +
                                             "' ]; do sleep 0.02; done\ncat > '" + received.string() + "'");
  auto spawned = platform::makeProcessLauncher()->spawn(
      {.program = reader.string(), .input = platform::ChildStdio::Pipe});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(spawned));
  auto child = std::move(std::get<std::unique_ptr<platform::ChildProcess>>(spawned));
  // The writer takes over the pipe's end, so it decides when the child sees the end of its input.
  // The child itself stays with the test.
  auto started = StreamWriter::start(child->takeInput());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<StreamWriter>>(started));
  auto writer = std::get<std::shared_ptr<StreamWriter>>(started);

  // The pipe takes 64 KiB, the queue 8 MiB: 1 MiB chunks beyond that are dropped whole, never cut.
  std::string expected;
  int accepted = 0;
  for (int i = 0; i < 20; ++i) {
    // Each chunk is filled with its own letter, a to t, so a cut, missing or swapped chunk shows
    // in the final comparison.
    std::vector<std::uint8_t> chunk(1u << 20, static_cast<std::uint8_t>('a' + i));
    // push reports whether the whole chunk was taken; only accepted chunks are expected on the
    // other side.
    if (writer->push(chunk)) {
      ++accepted;
      expected.append(chunk.begin(), chunk.end());
    }
  }
  // The queue alone holds eight chunks of 1 MiB. The upper bound leaves room for data that has
  // already left the queue for the pipe.
  EXPECT_GE(accepted, 8);
  EXPECT_LE(accepted, 10);
  writeFile(go, "");
  // Finishing refuses new chunks but still delivers the queued ones and then closes the input,
  // which is what lets cat end and the wait below succeed.
  writer->finish();
  EXPECT_FALSE(writer->push(std::vector<std::uint8_t>{'z'}));
  ASSERT_TRUE(child->wait(20s));
  EXPECT_EQ(readFile(received), expected);
  writer.reset();

  // A child that never reads: cancel frees the write stuck in its pipe, and the writer ends.
  auto stuck = platform::makeProcessLauncher()->spawn(
      {.program = "sleep", .args = {"600"}, .input = platform::ChildStdio::Pipe});
  auto sleeper = std::move(std::get<std::unique_ptr<platform::ChildProcess>>(stuck));
  auto stuckWriter = std::get<std::shared_ptr<StreamWriter>>(StreamWriter::start(sleeper->takeInput()));
  // 4 MiB fits the queue but not the pipe, so the writer's thread is sure to block in its write.
  ASSERT_TRUE(stuckWriter->push(std::vector<std::uint8_t>(4u << 20, 's')));
  stuckWriter->finish();
  stuckWriter.reset(); // cancels and joins; a stuck write would hang here
  // A wait of 0 ms only asks whether the child has ended. It must still be running, since
  // cancelling the writer is not allowed to kill it.
  EXPECT_FALSE(sleeper->wait(0ms)) << "the child is left to its owner";
  sleeper->kill();
  sleeper->wait();
}

// Status pieces on their own: masking, bit rates, trimming and decoding.
TEST(StreamStatusParserTest, PiecesBecomePayloads) {
  // Rates are rounded to the nearest whole number, with 2.5 going up to 3, and a huge one stops at
  // the largest 64-bit value. Text that is no number, such as 1.2.3, turns the piece into a log
  // line. Blank pieces give null. A four-character key is left readable while one of five is
  // masked, and a key with a slash is masked as a whole.
  struct Case {
    std::string key;
    std::string piece;
    Json payload;
  } cases[] = {
      {"abcdefghij", "size=1kB bitrate=2490.7kbits/s", {{"state", "live"}, {"kbps", 2491}}},
      {"abcdefghij", "bitrate=2.5kbits/s", {{"state", "live"}, {"kbps", 3}}},
      {"abcdefghij", "bitrate=2.4999", {{"state", "live"}, {"kbps", 2}}},
      {"abcdefghij", "bitrate=0", {{"state", "live"}, {"kbps", 0}}},
      {"abcdefghij",
       "bitrate=99999999999999999999999",
       {{"state", "live"}, {"kbps", 18446744073709551615ull}}},
      {"abcdefghij", "bitrate=N/A", {{"state", "log"}, {"message", "bitrate=N/A"}}},
      {"abcdefghij", "bitrate=1.2.3kbits/s", {{"state", "log"}, {"message", "bitrate=1.2.3kbits/s"}}},
      {"abcdefghij", "  \n\t ", nullptr},
      {"abcdefghij", "x abcdefghij y abcdefghij", {{"state", "log"}, {"message", "x •••• y ••••"}}},
      {"abcd", "url .../abcd falhou", {{"state", "log"}, {"message", "url .../abcd falhou"}}},
      {"abcde", "url .../abcde falhou", {{"state", "log"}, {"message", "url .../•••• falhou"}}},
      {"sala/abcdefghij", "live/sala/abcdefghij", {{"state", "log"}, {"message", "live/••••"}}},
      {"abcdefghij", "bad \xFF byte", {{"state", "log"}, {"message", "bad \xEF\xBF\xBD byte"}}},
  };
  for (const auto& c : cases) {
    std::string url = publishUrl("rtmp://h/live", c.key);
    // The parser gets the last part of the URL as well as the full key: for sala/abcdefghij these
    // are abcdefghij and the whole text. The callback can be empty because payloadFor returns its
    // result directly.
    StreamStatusParser parser(url.substr(url.rfind('/') + 1), c.key, [](Json) {});
    EXPECT_EQ(parser.payloadFor(c.piece), c.payload) << c.piece;
  }
}

TEST(StreamStatusParserTest, PiecesAreCutAtCarriageReturnsAcrossReads) {
  std::vector<Json> got;
  StreamStatusParser parser("abcdefghij", "abcdefghij", [&](Json p) { got.push_back(std::move(p)); });
  // The text stops in the middle of the key and the rest follows in another read, so masking works
  // only if it is applied to the joined piece. Line feeds do not cut: both linha lines form one
  // message.
  std::string all = "bitrate=10.4\rlinha 1\nlinha 2\n\rabcde";
  std::string rest = "fghij\r\r";
  for (char c : all)
    parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(&c), 1));
  // The second carriage return closes an empty piece, which must add nothing to the list.
  parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  parser.finish();
  std::vector<Json> expected = {{{"state", "live"}, {"kbps", 10}},
                                {{"state", "log"}, {"message", "linha 1\nlinha 2"}},
                                {{"state", "log"}, {"message", "••••"}}};
  EXPECT_EQ(got, expected);
}

// Publishing for real into nginx with the RTMP module.
struct RtmpTest : StreamTest {
  RtmpServer server;
  // Runs after the members are built. A failed ASSERT here keeps the test body from running
  // without a server.
  void SetUp() override {
    ASSERT_TRUE(server.running());
    settings.merge(
        {{"ffmpegPath", "ffmpeg"}, {"stream", {{"server", server.url("live") + "/"}, {"bitrateKbps", 800}}}});
  }
  // The pause after each piece spreads the input over time as a live page would, instead of
  // pushing it into the writer's queue in one burst.
  void publish(Media& into, std::uint32_t id, const fs::path& file) {
    for (auto& piece : splitFile(file, 12)) {
      into.feedStream(id, piece);
      std::this_thread::sleep_for(60ms);
    }
  }
};

TEST_F(RtmpTest, WebmAndH264InputsArriveAsH264AndAac) {
  const auto& fx = mediaFixtures();
  // Each case has its own key, which also picks the server's recording, so the second case cannot
  // pass on the first one's file. One input has to be encoded to H.264, the other is copied.
  struct Case {
    std::string codec;
    fs::path input;
    std::string key;
  } cases[] = {{"vp8", fx.vp8Webm, "chave-webm-123"}, {"h264", fx.h264Mkv, "chave-mkv-456"}};
  for (const auto& c : cases) {
    // Each case has its own events and media, so the count of stopped events starts from zero.
    RecordedEvents caseEvents;
    auto caseMedia = std::make_shared<Media>(settings, caseEvents);
    // Merged after the media object is built but before the stream starts, which is when the key
    // is needed.
    settings.merge({{"stream", {{"key", c.key}}}});
    auto started = caseMedia->startStream(c.codec);
    ASSERT_TRUE(std::holds_alternative<StartedStream>(started)) << std::get<std::string>(started);
    const std::uint32_t id = std::get<StartedStream>(started).id;
    publish(*caseMedia, id, c.input);
    caseMedia->stopStream(id);
    ASSERT_TRUE(caseEvents.waitForState("stopped")) << c.codec;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(caseEvents.countState("stopped"), 1u);
    bool live = false;
    for (const auto& p : caseEvents.payloads("stream:status")) {
      if (p["state"] == "live" && p["kbps"].get<std::uint64_t>() > 0)
        live = true;
      if (p["state"] == "log")
        EXPECT_EQ(p["message"].get<std::string>().find(c.key), std::string::npos);
    }
    EXPECT_TRUE(live) << c.codec << ": " << Json(caseEvents.payloads("stream:status")).dump();
    std::string streams;
    // The server may still be completing its recording after the publisher leaves, so the probe is
    // repeated for up to five seconds.
    for (int i = 0; i < 50; ++i) {
      streams = probeStreams(server.recorded(c.key));
      if (streams.find("aac") != std::string::npos)
        break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(streams.find("h264,video"), std::string::npos) << c.codec << ": " << streams;
    // 48000 is the sample rate set by the -ar option on the command line.
    EXPECT_NE(streams.find("aac,audio,48000"), std::string::npos) << c.codec << ": " << streams;
  }
}

TEST_F(RtmpTest, WrongApplicationEndsWithMaskedLogLinesAndStopped) {
  settings.merge({{"stream", {{"server", server.url("errada")}, {"key", "chave-secreta-789"}}}});
  std::uint32_t id = start("h264");
  // ffmpeg may give up while pieces are still being fed; the later ones are then dropped without
  // an error.
  publish(*media, id, mediaFixtures().h264Mkv);
  ASSERT_TRUE(events.waitForState("stopped"));
  std::this_thread::sleep_for(100ms);
  auto got = events.payloads("stream:status");
  // At least one log line and the final stopped event are needed for the checks below to mean
  // anything.
  ASSERT_GE(got.size(), 2u);
  bool masked = false;
  // The last entry is left out because it is the stopped event. Everything before it must be a log
  // line, since nothing was ever live.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    ASSERT_EQ(got[i]["state"], "log") << got[i];
    std::string message = got[i]["message"];
    EXPECT_EQ(message.find("chave-secreta-789"), std::string::npos);
    // Masking must hide only the key: the server's address in front of it has to stay readable in
    // at least one line.
    if (message.find(server.url("errada") + "/••••") != std::string::npos)
      masked = true;
  }
  EXPECT_TRUE(masked) << Json(got).dump();
  EXPECT_EQ(got.back(), (Json{{"state", "stopped"}, {"code", 0}}));
  // A stream that ended by itself keeps its entry until it is stopped, so it is removed here.
  media->stopStream(id);
}

} // namespace
} // namespace vp::test
