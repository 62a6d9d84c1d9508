// The media commands through the real host and its command channel.
#include "../processes.h"
#include "host_client.h"
#include "media_support.h"

#include <csignal>

namespace vp::test {
namespace {

using namespace std::chrono_literals;

// Starts a fresh host for each test. The order of the members matters: they are destroyed from
// last to first, so the page disconnects, then the host is killed, and only then is its home
// removed.
struct HostTest : ::testing::Test {
  TempDir home;
  fs::path folder = home.path() / "gravações";
  ServedHost host{HOST_PROGRAM, home.path()};
  ChannelClient page;

  void SetUp() override {
    ASSERT_EQ(host.error(), "");
    auto opened = page.open(host.info());
    ASSERT_FALSE(opened) << *opened;
    Json set = page.call("settings_set", {{"patch", {{"record", {{"folder", folder.string()}}}}}});
    // A refused settings_set doesn't fail the test here. It leaves the flag false, and the tests
    // that need their own ffmpeg path or stream server skip themselves.
    settingsWired = set["ok"] == true;
  }
  bool settingsWired = false;
};

TEST_F(HostTest, ChunkCommandsThroughTheChannel) {
  Json opened = page.call("rec_open", {{"ext", "webm"}});
  ASSERT_EQ(opened["ok"], true) << opened;
  std::string id = std::to_string(opened["value"]["id"].get<std::uint32_t>());
  std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
  // The x-id header is text, and a number with a leading plus sign must be read as the same id.
  EXPECT_EQ(page.callBytes("rec_chunk", {{"x-id", "+" + id}}, bytes)["value"], nullptr);
  // Without the header there is no id to look up, and the answer is the same error as for an
  // unknown recording. A chunk sent as JSON is refused with an error of its own.
  EXPECT_EQ(page.callBytes("rec_chunk", Json::object(), bytes)["error"], "gravação não encontrada");
  EXPECT_EQ(page.call("rec_chunk", {{"x", 1}})["error"], "pedaço precisa vir como bytes");
  // No stream was started, so this id belongs to the recording alone and the bytes must not reach
  // its file.
  EXPECT_EQ(page.callBytes("stream_chunk", {{"x-id", id}}, bytes)["value"], nullptr);
  EXPECT_EQ(page.call("stream_chunk", {{"x", 1}})["value"], nullptr);
  EXPECT_EQ(page.call("stream_stop", {{"id", 999}})["value"], nullptr);
  Json closed = page.call("rec_close", {{"id", std::stoul(id)}});
  EXPECT_EQ(closed["value"]["ok"], true);
  // Remux of three bytes fails; the recording is kept as written.
  fs::path file = opened["value"]["file"].get<std::string>();
  // A relative path is taken from the home folder, where the host was started. Exactly "abc" shows
  // that the one good rec_chunk was written and that the refused chunks and the stream chunk added
  // nothing.
  EXPECT_EQ(readFile(file.is_absolute() ? file : home.path() / file), "abc");
}

TEST_F(HostTest, SigkillMidRecordingKeepsEveryAnsweredChunkAndPlays) {
  Json opened = page.call("rec_open", {{"ext", "mkv"}});
  ASSERT_EQ(opened["ok"], true) << opened;
  fs::path file = opened["value"]["file"].get<std::string>();
  if (file.is_relative())
    file = home.path() / file;
  Json xid = {{"x-id", std::to_string(opened["value"]["id"].get<std::uint32_t>())}};
  auto pieces = splitFile(mediaFixtures().h264Mkv, 3);
  std::string answered;
  for (std::size_t i = 0; i < 2; ++i) {
    // callBytes returns after the host's answer, so these two chunks are acknowledged before the
    // kill.
    ASSERT_EQ(page.callBytes("rec_chunk", xid, pieces[i])["ok"], true);
    answered.append(pieces[i].begin(), pieces[i].end());
  }
  // The third chunk is on its way when the host dies.
  page.sendBytes("rec_chunk", xid, pieces[2]);
  // sendBytes didn't wait, so the kill can come before, during or after the handling of the third
  // chunk. That is why the size check below accepts a longer file.
  host.process().kill();
  auto status = host.process().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);

  std::string kept = readFile(file);
  ASSERT_GE(kept.size(), answered.size());
  EXPECT_EQ(kept.substr(0, answered.size()), answered);
  auto ran = platform::makeProcessLauncher()->run(
      {.program = "ffmpeg", .args = {"-v", "error", "-i", file.string(), "-f", "null", "-"}});
  ASSERT_TRUE(std::holds_alternative<platform::CompletedProcess>(ran));
  EXPECT_TRUE(std::get<platform::CompletedProcess>(ran).status.success())
      << std::get<platform::CompletedProcess>(ran).error;
  std::string streams = probeStreams(file);
  EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("opus,audio"), std::string::npos) << streams;
}

TEST_F(HostTest, ExitStopsEveryStream) {
  // Each stand-in ffmpeg notes when its input ended.
  if (!settingsWired)
    GTEST_SKIP() << "the settings store is not registered in the host yet";
  fs::path ends = home.path() / "ends";
  fs::create_directories(ends);
  // The script reads until its input closes and then creates a file named after its own process
  // id. Two streams therefore leave two different files, and a script killed earlier would leave
  // none.
  fs::path fake = writeScript(home.path() / "ffmpeg", "cat >/dev/null\ntouch '" + ends.string() + "'/$$");
  Json set = page.call("settings_set",
                       {{"patch",
                         {{"ffmpegPath", fake.string()},
                          {"stream", {{"server", "rtmp://127.0.0.1:1/live"}, {"key", "chave-teste"}}}}}});
  ASSERT_EQ(set["ok"], true);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(page.call("stream_start", {{"videoCodec", "h264"}})["value"]["ok"], true);
  // The application's exit, as when the window closes or the session ends.
  host.process().terminate();
  // An empty status means the host was still running after 20 seconds. Success also rules out
  // death by the signal itself: the host has to catch it and exit normally.
  auto status = host.process().wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // The scripts may finish a little after the host, so the folder is polled up to 200 times, 20 ms
  // apart, which is about 4 seconds.
  for (int i = 0; i < 200 && std::distance(fs::directory_iterator(ends), fs::directory_iterator()) < 2; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(std::distance(fs::directory_iterator(ends), fs::directory_iterator()), 2);
}

// An RTMP server that accepts connections and never says a word.
class SilentServer {
public:
  // Port 0 lets the system choose a free port, which port() reads back. Listening starts before
  // the thread does, so a client can connect as soon as the constructor returns.
  SilentServer() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec)
          return;
        // The socket is kept because destroying it would close the connection, and the client
        // would see an end where it should see silence.
        held_.push_back(std::move(s));
      }
    });
  }
  ~SilentServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The shutdown above makes the blocked accept return with an error, which ends the loop.
    // Without it this join would wait forever.
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  // Filled by the accepting thread alone. Like the acceptor, these sockets must be destroyed
  // before ioc_, which the order of declaration ensures.
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::thread thread_;
};

// Starts a stream to that server with real media first, so that ffmpeg gets as far as the server; the
// stream's id, or null when something failed.
Json stallStream(ChannelClient& page, const SilentServer& server) {
  Json set = page.call("settings_set",
                       {{"patch",
                         {{"ffmpegPath", "ffmpeg"},
                          {"stream",
                           {{"server", "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live"},
                            {"key", "chave-123"}}}}}});
  Json started = page.call("stream_start", {{"videoCodec", "h264"}});
  EXPECT_EQ(set["ok"], true);
  EXPECT_EQ(started["value"]["ok"], true) << started;
  // A failed EXPECT lets the function go on, so the failure is also turned into null for the
  // caller's ASSERT to stop the test.
  if (set["ok"] != true || started["value"]["ok"] != true)
    return nullptr;
  Json xid = {{"x-id", std::to_string(started["value"]["id"].get<std::uint32_t>())}};
  for (auto& piece : splitFile(mediaFixtures().h264Mkv, 4))
    if (page.callBytes("stream_chunk", xid, piece)["ok"] != true)
      return nullptr;
  return started["value"]["id"];
}

TEST_F(HostTest, AStalledServerFreezesNeitherCommandsNorTheExit) {
  if (!settingsWired)
    GTEST_SKIP() << "the settings store is not registered in the host yet";
  SilentServer server;
  Json id = stallStream(page, server);
  ASSERT_FALSE(id.is_null());
  Json xid = {{"x-id", std::to_string(id.get<std::uint32_t>())}};
  // Then far more than a pipe holds.
  std::vector<std::uint8_t> filler(512u << 10, 0);
  // 40 chunks of 512 KiB make 20 MiB, while a Linux pipe holds 64 KiB by default. Each chunk must
  // still be answered, so the command can't be waiting for ffmpeg to read its input.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(page.callBytes("stream_chunk", xid, filler)["ok"], true) << "chunk " << i;

  // The best of three calls is measured, so that one delay on a busy machine doesn't fail the
  // test. A command queue held up by the stalled stream would slow all three.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(page.call("settings_get", Json::object())["ok"], true);
    fastest = std::min(fastest, std::chrono::steady_clock::now() - before);
  }
  EXPECT_LT(fastest, 100ms);
  EXPECT_EQ(page.call("stream_stop", {{"id", id}})["ok"], true);

  host.process().terminate();
  auto status = host.process().wait(20s);
  ASSERT_TRUE(status) << "SIGTERM did not end the host";
  EXPECT_TRUE(status->success());
}

TEST_F(HostTest, SigkillOfTheHostLeavesNoChildBehind) {
  if (!settingsWired)
    GTEST_SKIP() << "the settings store is not registered in the host yet";
  // An ffmpeg stuck on a server that never answers, still holding the stream key on its command line.
  SilentServer server;
  ASSERT_FALSE(stallStream(page, server).is_null());

  auto hostPid = static_cast<pid_t>(host.process().processId());
  // The children are listed while the host lives. After its death they get another parent and
  // could no longer be found from its process id.
  auto children = descendantsOf(hostPid);
  ASSERT_FALSE(children.empty());
  // SIGKILL can't be caught, so no cleanup code of the host runs. Its children have to end without
  // its help.
  ASSERT_EQ(::kill(hostPid, SIGKILL), 0);
  ASSERT_TRUE(host.process().wait(10s));
  EXPECT_EQ(stillRunning(children, 5s), std::vector<pid_t>{});
}

TEST(HostLimits, ThreeHundredIdleConnectionsLeaveThePageCommandsWorking) {
  // Few descriptors, as on a machine where another program took most of them: 300 connections that never
  // say a word would take every one the host has.
  TempDir home;
  // The wrapper starts the host with a limit of 200 open descriptors, fewer than the 300
  // connections made below.
  ServedHost host{HOST_PROGRAM, home.path(), {"prlimit", "--nofile=200", "--"}};
  ASSERT_EQ(host.error(), "");
  ChannelClient page;
  auto opened = page.open(host.info());
  ASSERT_FALSE(opened) << *opened;
  fs::path folder = home.path() / "gravações";
  ASSERT_EQ(
      page.call("settings_set",
                {{"patch", {{"ffmpegPath", "ffmpeg"}, {"record", {{"folder", folder.string()}}}}}})["ok"],
      true);

  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> idle;
  std::string socket = host.info().value("socket", "");
  auto port = static_cast<unsigned short>(std::stoi(socket.substr(socket.rfind(':') + 1)));
  for (int i = 0; i < 300; ++i) {
    // The sockets stay in the list until the test ends, which keeps the connections open. A
    // connection that fails throws and so fails the test.
    idle.emplace_back(ioc);
    idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  std::this_thread::sleep_for(1s); // the host takes them all in meanwhile

  // These commands need descriptors of their own: a recording opens a file, and the probe below
  // runs ffmpeg through pipes. They would fail if the idle connections had used up the limit.
  Json rec = page.call("rec_open", {{"ext", "webm"}});
  ASSERT_EQ(rec["ok"], true) << rec;
  EXPECT_EQ(page.call("rec_close", {{"id", rec["value"]["id"]}})["value"]["ok"], true);
  Json probe = page.call("ffmpeg_probe", Json::object());
  EXPECT_EQ(probe["value"]["ok"], true) << probe;
  // A page opened now (a reload) gets in too.
  ChannelClient reloaded;
  auto again = reloaded.open(host.info());
  ASSERT_FALSE(again) << *again;
  EXPECT_EQ(reloaded.call("settings_get", Json::object())["ok"], true);
}

} // namespace
} // namespace vp::test
