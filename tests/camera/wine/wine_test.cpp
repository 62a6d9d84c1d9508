// The Windows build of the camera under Wine: registration, the video input category, a filter
// graph playing a live sender, the still picture after the sender goes, and unregistration.
// One Wine prefix (one wineboot) serves every case; the cases run in order.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "peer_process.h"

namespace velko::test {
namespace {

// Wine shows the Unix root as drive Z:, so /tmp/a.dll becomes Z:\tmp\a.dll. The path has to be
// absolute.
std::string windowsPath(const std::string& path) {
  std::string result = "Z:" + path;
  for (char& c : result) {
    if (c == '/') {
      c = '\\';
    }
  }
  return result;
}

// What a finished program left behind. The code stays -1 until run() sets it.
struct Outcome {
  int code = -1;
  std::vector<std::string> lines;

  // Compares whole lines, so "count 1" is not found in "count 12".
  bool has(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }
  std::string text() const {
    std::string t;
    for (const auto& l : lines) {
      t += l + "\n";
    }
    return t;
  }
  // Looks for the marker the probe's check() prints, with its leading space.
  std::vector<std::string> failures() const {
    std::vector<std::string> f;
    for (const auto& l : lines) {
      if (l.find(" FAIL") != std::string::npos) {
        f.push_back(l);
      }
    }
    return f;
  }
};

// Runs a program to its end. Wine's helper processes may keep the output pipe open after the
// program itself ended, so the end is the program's exit, not the end of its output.
Outcome run(const std::vector<std::string>& argv, double timeout = 120) {
  PeerProcess process(argv);
  // The programs run here get no input, so one that reads it sees the end instead of waiting.
  process.closeInput();
  Outcome result;
  const double start = now();
  for (;;) {
    // An empty string means that no line came within the tenth of a second; only then is the
    // process asked whether it has ended.
    std::string line = process.readLine(0.1);
    if (!line.empty()) {
      result.lines.push_back(line);
      continue;
    }
    if (auto code = process.tryWait()) {
      // Lines can arrive between the last read and the exit, so the pipe is emptied before
      // returning.
      while (!(line = process.readLine(0.05)).empty()) {
        result.lines.push_back(line);
      }
      result.code = *code;
      return result;
    }
    // The lines read so far are returned even when the time ran out, which keeps them for the
    // failure message.
    if (secondsSince(start) > timeout) {
      result.code = process.wait(0);
      return result;
    }
    ::usleep(10000);
  }
}

// The environment, the prefix and the registration are set up once for the suite. Programs started
// later inherit the variables set here, and what one case changes in the registry is there for the
// next.
class Wine : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/velko-wine-XXXXXX";
    // mkdtemp() writes the final name into its argument, hence an array and not a string literal.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    prefix_ = dir;
    ::setenv("WINEPREFIX", prefix_.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEARCH", "win64", 1);
    // No Mono or Gecko downloads and no dialogs: nothing here needs them.
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // A persistent server, so that every program of the suite shares one running prefix.
    ASSERT_EQ(run({VELKO_WINESERVER, "-p"}, 30).code, 0);
    // Creates the prefix, so it has to come before regsvr32.
    const Outcome boot = run({VELKO_WINE64, "wineboot", "-i"}, 180);
    ASSERT_EQ(boot.code, 0) << boot.text();
    const Outcome reg = run({VELKO_WINE64, "regsvr32", "/s", windowsPath(VELKO_CAMERA_DLL)});
    ASSERT_EQ(reg.code, 0) << reg.text();
  }

  static void TearDownTestSuite() {
    // The persistent server would outlive the tests; it is ended before the prefix it works in is
    // deleted.
    run({VELKO_WINESERVER, "-k"}, 30);
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }

  static Outcome probe(const std::vector<std::string>& args, double timeout = 120) {
    std::vector<std::string> argv{VELKO_WINE64, VELKO_WIN_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, timeout);
  }

  static PeerProcess sender() { return PeerProcess({VELKO_WINE64, VELKO_WIN_PEER}); }

  static std::string prefix_;
};

std::string Wine::prefix_;

TEST_F(Wine, RegisteringListsTheCameraOnceInTheVideoInputCategory) {
  Outcome listed = probe({"enumerate"});
  EXPECT_TRUE(listed.has("count 1")) << listed.text();
  EXPECT_TRUE(listed.has("key 1")) << listed.text();
  EXPECT_TRUE(listed.has("threading Both")) << listed.text();

  // Registering again over an existing entry must succeed and add no second one.
  const Outcome again = run({VELKO_WINE64, "regsvr32", "/s", windowsPath(VELKO_CAMERA_DLL)});
  ASSERT_EQ(again.code, 0);
  listed = probe({"enumerate"});
  EXPECT_TRUE(listed.has("count 1")) << "registering twice leaves one entry\n" << listed.text();
}

TEST_F(Wine, AFilterMadeWithoutASenderRefusesEveryFormat) {
  const Outcome result = probe({"nosender"});
  EXPECT_TRUE(result.failures().empty()) << result.text();
  EXPECT_TRUE(result.has("done 0")) << result.text();
}

TEST_F(Wine, AGraphPlaysTheSendersFramesThenTheDimmedStillPicture) {
  auto windowsSender = sender();
  // Size and rate must be those the probe expects: it gets 64 and 48 as arguments and has 30 built
  // in.
  ASSERT_EQ(windowsSender.ask("create 64 48 30", 60), "ok");
  ASSERT_EQ(windowsSender.ask("stream 0 0"), "streaming");

  PeerProcess application({VELKO_WINE64, VELKO_WIN_PROBE, "stream", "64", "48"});
  std::vector<std::string> lines;
  bool ready = false;
  while (!ready) {
    // An empty line means the probe ended or stalled; the loop stops and the assertion below shows
    // what it had printed.
    const std::string line = application.readLine(90);
    if (line.empty()) {
      break;
    }
    lines.push_back(line);
    ready = line == "ready-to-delete";
  }
  std::string text;
  for (const auto& l : lines) {
    text += l + "\n";
  }
  ASSERT_TRUE(ready) << text;
  // The deletion is confirmed before "go" is sent, so the probe starts its clock only after the
  // sender is gone.
  ASSERT_EQ(windowsSender.ask("delete"), "deleted");
  // The probe sleeps for two seconds after this line before it prints again, so there is no answer
  // to compare.
  application.ask("go", 1);
  for (;;) {
    const std::string line = application.readLine(60);
    if (line.empty()) {
      break;
    }
    lines.push_back(line);
    text += line + "\n";
    // Stops at the probe's last line and does not wait for the pipe to close.
    if (line.rfind("done", 0) == 0) {
      break;
    }
  }
  EXPECT_EQ(application.wait(30), 0) << text;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(" FAIL"), std::string::npos) << l;
  }
  EXPECT_NE(text.find("done 0"), std::string::npos) << text;
  windowsSender.ask("quit", 1);
}

// Gives the library by path, so it does not depend on the registration.
TEST_F(Wine, TheLibraryUnloadsOnlyWhenNothingOfItIsAlive) {
  const Outcome result = probe({"unload", windowsPath(VELKO_CAMERA_DLL)});
  EXPECT_TRUE(result.failures().empty()) << result.text();
  EXPECT_TRUE(result.has("done 0")) << result.text();
}

// Has to stay the last case: after it the category no longer lists the camera for the others.
TEST_F(Wine, UnregisteringRemovesTheClassKeyAndTheCategoryEntry) {
  const Outcome unreg = run({VELKO_WINE64, "regsvr32", "/u", "/s", windowsPath(VELKO_CAMERA_DLL)});
  ASSERT_EQ(unreg.code, 0) << unreg.text();
  const Outcome listed = probe({"enumerate"});
  EXPECT_TRUE(listed.has("count 0")) << listed.text();
  EXPECT_TRUE(listed.has("key 0")) << listed.text();
}

} // namespace
} // namespace velko::test
