// Child processes: argument words, detached session, standard streams, waiting and killing.
#include "platform/process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>

namespace vp::test {
namespace {

using namespace std::chrono_literals;

// On failure it records the system message and returns null without stopping the test, so each
// caller asserts the pointer before using it.
std::unique_ptr<platform::ChildProcess> spawnOk(const platform::ProcessSpec& spec) {
  auto spawned = platform::makeProcessLauncher()->spawn(spec);
  if (auto* e = std::get_if<std::string>(&spawned))
    ADD_FAILURE() << *e;
  return std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(spawned)
             ? std::move(std::get<std::unique_ptr<platform::ChildProcess>>(spawned))
             : nullptr;
}

// Blocks until the stream stops giving data. An error ends the loop just like the normal end, and
// what was read so far is returned.
std::string readAll(platform::ProcessOutput& out) {
  std::string all;
  std::uint8_t buf[4096];
  for (;;) {
    platform::ReadResult r = out.read(buf);
    if (r.kind != platform::ReadResult::Kind::Data)
      return all;
    all.append(reinterpret_cast<char*>(buf), r.size);
  }
}

// printf repeats its format for every remaining argument, so each word comes out followed by one
// bar. A shell in between would have split "a b", replaced $HOME and expanded the star.
TEST(ProcessTest, ArgumentsAreWordsNeverShellText) {
  auto ran = platform::makeProcessLauncher()->run(
      {.program = "printf", .args = {"%s|", "a b", "\"c\"", "$HOME", ";ls", "*"}});
  ASSERT_TRUE(std::holds_alternative<platform::CompletedProcess>(ran));
  EXPECT_EQ(std::get<platform::CompletedProcess>(ran).output, "a b|\"c\"|$HOME|;ls|*|");
  EXPECT_TRUE(std::get<platform::CompletedProcess>(ran).status.success());
}

TEST(ProcessTest, ChildRunsInItsOwnSessionWithoutTerminalAndEmptyInput) {
  // Fields of /proc/<pid>/stat: 1 pid, 6 session, 7 controlling terminal.
  auto ran = platform::makeProcessLauncher()->run(
      {"sh", {"-c", "set -- $(cat /proc/$$/stat); echo $1 $6 $7; readlink /proc/$$/fd/0; cat; echo end"}});
  ASSERT_TRUE(std::holds_alternative<platform::CompletedProcess>(ran));
  std::istringstream out(std::get<platform::CompletedProcess>(ran).output);
  std::string pid, session, tty, input, end;
  out >> pid >> session >> tty >> input >> end;
  // A session numbered like the process itself means the child leads its own session; terminal 0
  // means it has none.
  EXPECT_EQ(pid, session);
  EXPECT_EQ(tty, "0");
  EXPECT_EQ(input, "/dev/null");
  // The inner cat copies its input before "end" is printed, so reaching this word right after the
  // link shows that the input was empty.
  EXPECT_EQ(end, "end");
}

TEST(ProcessTest, HostDescriptorsDoNotLeakIntoTheChild) {
  int fd = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  // The copy made by dup2 never carries close-on-exec, so only the launcher can keep it from the
  // child. The high number avoids descriptors the shell opens for itself.
  int high = ::dup2(fd, 57);
  auto ran = platform::makeProcessLauncher()->run(
      {.program = "sh", .args = {"-c", "[ -e /proc/$$/fd/57 ] && echo leaked || echo closed"}});
  ::close(fd);
  ::close(high);
  EXPECT_EQ(std::get<platform::CompletedProcess>(ran).output, "closed\n");
}

TEST(ProcessTest, InputPipeCarriesBytesAndItsCloseEndsTheInput) {
  auto child = spawnOk(
      {"cat", {}, platform::ChildStdio::Pipe, platform::ChildStdio::Pipe, platform::ChildStdio::Null});
  ASSERT_TRUE(child);
  auto in = child->takeInput();
  auto out = child->takeOutput();
  ASSERT_TRUE(in && out);
  // Taking a stream hands over its ownership, so a second take gives null.
  EXPECT_FALSE(child->takeInput());
  // 100000 bytes are more than a Linux pipe holds by default (65536), so the writing must happen
  // beside the reading or both sides could block.
  std::string text(100000, 'v');
  // write returns an error if there is one, so false means that all went well.
  EXPECT_FALSE(in->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 10)));
  std::thread writer([&] {
    EXPECT_FALSE(
        in->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + 10, text.size() - 10)));
    // Without this close, cat would keep waiting for input and readAll would not return.
    in->close();
  });
  EXPECT_EQ(readAll(*out), text);
  writer.join();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ProcessTest, WritingToAnEndedChildIsAnErrorNotASignal) {
  auto child = spawnOk({"true", {}, platform::ChildStdio::Pipe});
  ASSERT_TRUE(child);
  auto in = child->takeInput();
  // Once the child has ended, nobody reads the pipe. A write then raises SIGPIPE, which by default
  // would end the whole test program, so the launcher's side has to turn it into an error.
  child->wait();
  std::vector<std::uint8_t> big(1 << 20, 1);
  EXPECT_TRUE(in->write(big).has_value());
  EXPECT_TRUE(in->write(big).has_value()); // still alive, still an error
}

TEST(ProcessTest, MissingProgramIsTheSystemMessage) {
  auto spawned = platform::makeProcessLauncher()->spawn({.program = "/nonexistent/ffmpeg", .args = {}});
  ASSERT_TRUE(std::holds_alternative<std::string>(spawned));
  EXPECT_EQ(std::get<std::string>(spawned), "No such file or directory");
  // A bare name is looked up in PATH, and its absence is reported through the same string
  // alternative.
  auto ran = platform::makeProcessLauncher()->run({.program = "no-such-program-vp", .args = {}});
  ASSERT_TRUE(std::holds_alternative<std::string>(ran));
}

TEST(ProcessTest, ExitCodesAndTimedWait) {
  auto ran = platform::makeProcessLauncher()->run(
      {.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
  auto& done = std::get<platform::CompletedProcess>(ran);
  EXPECT_EQ(done.output, "out\n");
  EXPECT_EQ(done.error, "err\n");
  EXPECT_TRUE(done.status.exited);
  EXPECT_EQ(done.status.code, 3);
  EXPECT_FALSE(done.status.success());

  auto child = spawnOk({"sleep", {"600"}});
  ASSERT_TRUE(child);
  // A wait that runs out of time returns nothing and leaves the child running, so it can still be
  // killed and waited for.
  EXPECT_FALSE(child->wait(100ms));
  child->kill();
  auto status = child->wait(10s);
  ASSERT_TRUE(status);
  // A child ended by a signal has no exit code: exited is false and the signal number is set
  // instead.
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  child->kill(); // already collected: nothing happens
}

TEST(ProcessTest, KillEndsWhatTheChildStartedInItsSession) {
  // The background sleep holds the error pipe open; it closes only when the whole group has ended.
  auto child = spawnOk({"sh",
                        {"-c", "sleep 600 & wait"},
                        platform::ChildStdio::Null,
                        platform::ChildStdio::Null,
                        platform::ChildStdio::Pipe});
  ASSERT_TRUE(child);
  auto err = child->takeError();
  // Gives the shell time to start its background sleep, so that the kill has a second process to
  // reach.
  std::this_thread::sleep_for(100ms);
  child->kill();
  child->wait();
  std::uint8_t buf[16];
  // The end arrives only when the last holder of the pipe's writing side is gone; a surviving
  // sleep would block this read for up to ten minutes.
  EXPECT_EQ(err->read(buf).kind, platform::ReadResult::Kind::End);
}

TEST(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  // Children end with the host, not with the thread that asked for them (a worker, a short-lived helper).
  auto launcher = platform::makeProcessLauncher();
  std::unique_ptr<platform::ChildProcess> child;
  // Joining makes sure the starting thread is gone before the checks. On Linux a parent-death
  // signal is tied to the thread that made the child, so a launcher that set one from this thread
  // would lose the child here.
  std::thread([&] {
    auto spawned = launcher->spawn({.program = "sleep", .args = {"30"}});
    if (auto* c = std::get_if<std::unique_ptr<platform::ChildProcess>>(&spawned))
      child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->wait(500ms).has_value());
  child->kill();
  EXPECT_TRUE(child->wait(10s).has_value());
}

TEST(ProcessTest, EnvironmentIsTheHostsWithTheGivenVariablesOnTop) {
  ::setenv("VP_MEDIA_KEPT", "mantida", 1);
  platform::ProcessSpec spec{.program = "sh", .args = {"-c", "echo $VP_MEDIA_KEPT $VP_MEDIA_SET $HOME"}};
  // HOME is already set in most hosts, so it shows replacement, while the other variable shows
  // addition.
  spec.environment = {{"VP_MEDIA_SET", "posta"}, {"HOME", "/outra casa"}};
  auto ran = platform::makeProcessLauncher()->run(spec);
  EXPECT_EQ(std::get<platform::CompletedProcess>(ran).output, "mantida posta /outra casa\n");
}

TEST(ProcessTest, WorkingFolderIsTheGivenOne) {
  TempDir dir;
  platform::ProcessSpec spec{.program = "pwd"};
  spec.workingFolder = dir.path().string();
  EXPECT_EQ(std::get<platform::CompletedProcess>(platform::makeProcessLauncher()->run(spec)).output,
            dir.path().string() + "\n");
  // A missing working folder makes the run fail with a message instead of running the program
  // somewhere else.
  spec.workingFolder = (dir.path() / "missing").string();
  EXPECT_TRUE(std::holds_alternative<std::string>(platform::makeProcessLauncher()->run(spec)));
}

} // namespace
} // namespace vp::test
