// A host killed with SIGKILL in the middle of a recording leaves every acknowledged chunk in a file that
// plays.
#include "media_support.h"

#include <csignal>

namespace vp::test {
namespace {

// Reads one byte at a time so that nothing after the line end is taken from the pipe. It also
// stops when the pipe ends or fails, so a dead child gives the text read so far, often empty, and
// not an endless wait.
std::string readLine(platform::ProcessOutput& out) {
  std::string line;
  std::uint8_t c;
  while (out.read(std::span(&c, 1)).kind == platform::ReadResult::Kind::Data && c != '\n')
    line += static_cast<char>(c);
  return line;
}

// The child first prints the path of its recording. Then it takes chunks on standard input, each
// led by its length in four bytes, and prints "ok" for each one it has accepted.
TEST(CrashTest, SigkillMidRecordingKeepsEveryAnsweredChunkAndPlays) {
  TempDir dir;
  auto spawned = platform::makeProcessLauncher()->spawn({RECORDING_CHILD,
                                                         {dir.path().string()},
                                                         platform::ChildStdio::Pipe,
                                                         platform::ChildStdio::Pipe,
                                                         platform::ChildStdio::Null});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(spawned));
  auto host = std::move(std::get<std::unique_ptr<platform::ChildProcess>>(spawned));
  auto in = host->takeInput();
  auto out = host->takeOutput();
  fs::path file = readLine(*out);
  ASSERT_TRUE(fs::exists(file)) << file;

  auto pieces = splitFile(mediaFixtures().h264Mkv, 3);
  std::string answered;
  for (std::size_t i = 0; i < 2; ++i) {
    std::uint32_t n = static_cast<std::uint32_t>(pieces[i].size());
    // The length goes out with the lowest byte first: 70000 is sent as 112, 17, 1, 0.
    std::uint8_t head[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    ASSERT_FALSE(in->write(head));
    ASSERT_FALSE(in->write(pieces[i]));
    // Waiting for the answer is what makes the chunk count: only answered bytes are added to the
    // text the file must begin with.
    ASSERT_EQ(readLine(*out), "ok");
    answered.append(pieces[i].begin(), pieces[i].end());
  }
  // The third chunk is on its way when the host dies.
  std::uint32_t n = static_cast<std::uint32_t>(pieces[2].size());
  std::uint8_t head[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  ASSERT_FALSE(in->write(head));
  // The full length was announced but only half of the bytes follow, so the child is killed while
  // the chunk is incomplete.
  ASSERT_FALSE(in->write(std::span(pieces[2]).first(pieces[2].size() / 2)));
  host->kill();
  auto status = host->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);

  std::string kept = readFile(file);
  // The file may be longer than the answered bytes, since some of the third chunk may have been
  // written. Only the beginning is compared.
  ASSERT_GE(kept.size(), answered.size());
  EXPECT_EQ(kept.substr(0, answered.size()), answered);
  // It plays: the whole file decodes, video and audio both.
  auto ran = platform::makeProcessLauncher()->run(
      {.program = "ffmpeg", .args = {"-v", "error", "-i", file.string(), "-f", "null", "-"}});
  ASSERT_TRUE(std::holds_alternative<platform::CompletedProcess>(ran));
  // The null output makes ffmpeg decode everything and keep nothing. The cut-off end of the file
  // must not turn its exit status into a failure.
  EXPECT_TRUE(std::get<platform::CompletedProcess>(ran).status.success())
      << std::get<platform::CompletedProcess>(ran).error;
  std::string streams = probeStreams(file);
  EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("opus,audio"), std::string::npos) << streams;
}

} // namespace
} // namespace vp::test
