// The host program itself, started as a user would, with the real browser (headless: no display here).
// Each run uses a copy of the executable in a folder of its own, so that parallel runs do not share data.
#include "../processes.h"
#include "desktop.h"
#include "platform/process.h"
#include "window_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One of the two codes is filled by finish: exitCode when the host ended by itself, codeAfterTerm
// when the deadline passed and SIGTERM was sent. The other keeps its nullopt or -1.
struct Outcome {
  std::string out;
  std::string err;
  std::optional<int> exitCode; // nullopt: still running at the deadline (then ended with SIGTERM)
  int codeAfterTerm = -1;
};

// One run of the host: it owns the folder, the child process and the read ends of two pipes. Call
// launch and then finish, or start for both; a test that needs the pid in between calls the two
// itself.
class HostRun {
public:
  HostRun() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vp-prova-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file(VP_HOST_EXE, dir_ / "vandrel_pradnel");
  }
  ~HostRun() {
    // Still positive when a failed ASSERT left the test before finish. The check matters because
    // kill with pid -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_})
      if (fd >= 0)
        ::close(fd);
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the host without a display, unless `display` names one.
  void launch(const std::vector<std::string>& args, const std::string& display = "") {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child needs the pipes only as descriptors 1 and 2. A spare copy of a write end would
    // keep the pipe from reaching its end after the outputs are closed.
    for (int fd : {out[0], out[1], err[0], err[1]})
      posix_spawn_file_actions_addclose(&fa, fd);
    std::string exe = (dir_ / "vandrel_pradnel").string();
    // argv and env hold bare pointers, so the strings behind them (exe, args, machine, local,
    // displayVariable) must live until posix_spawn returns.
    std::vector<char*> argv{exe.data()};
    for (auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The machine's name places the data folder; a name per run keeps runs apart.
    std::string machine = "COMPUTERNAME=teste-" + dir_.filename().string();
    // The inherited environment goes along except for three names, so that no second value of them
    // can compete with the run's own. Leaving out DISPLAY is what makes a run headless on a
    // machine that has a screen.
    std::vector<char*> env{machine.data()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("COMPUTERNAME=", 0) != 0 &&
          std::string_view(*e).rfind("DISPLAY=", 0) != 0 &&
          std::string_view(*e).rfind("LOCALAPPDATA=", 0) != 0)
        env.push_back(*e);
    std::string local = "LOCALAPPDATA=" + (dir_ / "local").string();
    env.push_back(local.data());
    std::string displayVariable = "DISPLAY=" + display;
    if (!display.empty())
      env.push_back(displayVariable.data());
    env.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  pid_t pid() const { return pid_; }

  // Collects both outputs until the host ends or the deadline passes (then it is ended with SIGTERM).
  Outcome finish(std::chrono::milliseconds deadline) {
    Outcome o;
    auto until = std::chrono::steady_clock::now() + deadline;
    // Each turn looks for the end of the host, then at the deadline, then reads. Reading while
    // waiting is necessary: a host that filled a pipe would block in its write and never end.
    for (;;) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal is given as 128 plus the signal number, as shells do: SIGKILL (9)
        // becomes 137.
        o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status, 0);
        o.codeAfterTerm = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      drain(50, o);
    }
    // The process has been reaped and its number may be used again, so the destructor must not
    // signal it.
    pid_ = -1;
    // Output written just before the end may still be in the pipes. The loop stops when nothing is
    // waiting, not at end of file, so a surviving helper that holds a write end open cannot stall
    // it.
    while (drain(0, o)) {
    }
    return o;
  }

  Outcome start(const std::vector<std::string>& args, std::chrono::milliseconds deadline,
                const std::string& display = "") {
    launch(args, display);
    return finish(deadline);
  }

private:
  // Reads what is there (waiting up to `ms`); false once nothing more came.
  bool drain(int ms, Outcome& o) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(p, 2, ms) <= 0) {
      if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return false;
    }
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers have all gone can report POLLHUP without POLLIN; reading it then
      // gives 0, which counts as nothing.
      if (!(p[i].revents & (POLLIN | POLLHUP)))
        continue;
      char buf[4096];
      auto n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
        got = true;
      }
    }
    // At end of file poll returns at once, so without this pause finish would spin until the host
    // is reaped.
    if (!got && ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return got;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// exitCode is an optional compared with a plain number, so a run that reached the deadline
// (nullopt) fails here too.
TEST(Prova, OnePlusOnePrintsTwoAndEndsWithZero) {
  HostRun run;
  auto o = run.start({"--eval=1+1"}, std::chrono::seconds(60));
  EXPECT_EQ(o.out, "[prova] 2\n");
  EXPECT_EQ(o.exitCode, 0);
}

// A thrown Error reads "erro: Error: não deu" but a rejected string only "erro: x". The object's
// keys stay in written order, b before a. The fourth case waits for the load event before reading
// the title and joins two typeof results in front of it.
TEST(Prova, ResultsAreJsonAndThrownErrorsAreQuotedText) {
  struct Case {
    std::string expression, line;
  } cases[] = {
      {"(()=>{throw new Error('não deu')})()", "[prova] \"erro: Error: não deu\"\n"},
      {"await Promise.reject('x')", "[prova] \"erro: x\"\n"},
      {"await Promise.resolve({b:[1,'ç'],a:null})", "[prova] {\"b\":[1,\"ç\"],\"a\":null}\n"},
      {"typeof window.__CASCA__.invoke + typeof window.chrome.webview.addEventListener + (await new "
       "Promise(r => document.readyState === 'complete' ? r() : addEventListener('load', r)), "
       "document.title)",
       "[prova] \"functionfunctionVandrel Pradnel\"\n"},
      // Without a display nobody can answer a dialog: it is accepted and the page goes on.
      {"(alert('oi'), confirm('sim?'))", "[prova] true\n"},
  };
  for (const auto& c : cases) {
    HostRun run;
    auto o = run.start({"--eval=" + c.expression}, std::chrono::seconds(60));
    EXPECT_EQ(o.out, c.line) << c.expression;
    EXPECT_EQ(o.exitCode, 0);
  }
}

// Running on is the expected result, so this test takes its whole seven seconds. Code 0 shows an
// ordinary exit; a host killed by SIGTERM would give 128 + 15 = 143.
TEST(Prova, EmptyExpressionPrintsNothingAndKeepsRunning) {
  HostRun run;
  auto o = run.start({"--eval="}, std::chrono::seconds(7));
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(o.exitCode.has_value());
  EXPECT_EQ(o.codeAfterTerm, 0); // ended by the signal through the exit handler
}

TEST(Prova, ServirPrintsOneJsonLineWithTheAddressAndTheSecret) {
  HostRun run;
  auto o = run.start({"--servir"}, std::chrono::seconds(3));
  ASSERT_FALSE(o.exitCode.has_value());
  auto nl = o.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The first newline is also the last character, so there is exactly one line.
  EXPECT_EQ(o.out.size(), nl + 1);
  EXPECT_EQ(o.out.rfind("{\"origin\":\"http://127.0.0.1:", 0), 0u);
  EXPECT_NE(o.out.find("\"secret\":\""), std::string::npos);
  EXPECT_NE(o.out.find("\"socket\":\"ws://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(o.codeAfterTerm, 0);
}

// Both ways of starting are tried, the plain window and --eval, and both must give code 101 with
// nothing on standard output.
TEST(Prova, ABrowserThatCannotStartIsAFailedStartWithItsOwnErrorOutput) {
  // A display that does not exist: the browser ends at once, before any page.
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"--eval=1+1"}}) {
    HostRun run;
    auto o = run.start(args, std::chrono::seconds(60), ":731");
    EXPECT_EQ(o.exitCode, 101) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(
        o.err.find("erro ao iniciar o Vandrel Pradnel: o navegador terminou antes de carregar a página"),
        std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("X server"), std::string::npos) << o.err; // the browser's own words
  }
}

// The promise never settles, so only the host's own limit of 3 s can end the run; the 60 s given
// to start are just a safety net.
TEST(Prova, NoResultWithinTheTimeLimitEndsWithAMessage) {
  HostRun run;
  auto o = run.start({"--eval=await new Promise(() => {})", "--prova-limite=3"}, std::chrono::seconds(60));
  EXPECT_EQ(o.exitCode, 124);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("[prova] sem resultado depois de 3 s"), std::string::npos) << o.err;
}

TEST(Prova, SigkillOfTheHostEndsTheBrowserAndEverythingItStarted) {
  HostRun run;
  run.launch({"--eval=await new Promise(() => {})"});
  // The browser with its helpers (zygotes, renderer, ...) once the page is up.
  std::vector<pid_t> started;
  // Waits up to 300 × 50 ms = 15 s for at least four descendants.
  for (int i = 0; i < 300 && started.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = vp::test::descendantsOf(run.pid());
  }
  ASSERT_GE(started.size(), 4u);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The list is taken again after two seconds to include helpers that started late. It must be
  // taken before the kill, because orphans get a new parent and could no longer be found from the
  // host's pid.
  started = vp::test::descendantsOf(run.pid());
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  auto o = run.finish(std::chrono::seconds(10));
  // SIGKILL leaves the host no chance to clean up, so the browser's processes must go without its
  // help.
  EXPECT_EQ(o.exitCode, 128 + SIGKILL);
  EXPECT_EQ(vp::test::stillRunning(started, std::chrono::seconds(10)), std::vector<pid_t>{});
}

// The pixels of the whole screen, as red-green-blue bytes.
std::string screenshot(const std::string& display, int width, int height) {
  auto ran = vp::platform::makeProcessLauncher()->run(
      {.program = "ffmpeg",
       .args = {"-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                std::to_string(width) + "x" + std::to_string(height), "-i", display, "-frames:v", "1", "-f",
                "rawvideo", "-pix_fmt", "rgb24", "-"}});
  auto* done = std::get_if<vp::platform::CompletedProcess>(&ran);
  // A failed or short capture gives an empty string, so callers may index every pixel of a
  // non-empty one. For 1920 × 1080 the full size is 6,220,800 bytes.
  return done && done->output.size() == static_cast<std::size_t>(width * height * 3) ? done->output : "";
}

TEST(Window, InnerSizeMinimumAndNothingButTheStudio) {
  constexpr int W = 1920, H = 1080;
  // Declared before the run, so that the display is destroyed after the host that uses it.
  vp::test::Xvfb x(W, H);
  ASSERT_FALSE(x.display().empty());
  HostRun run;
  // The page turns plain red for a while: whatever the browser puts over it (a bar, a bubble) shows.
  run.launch({"--eval=(document.body.replaceChildren(), document.documentElement.style.background = "
              "document.body.style.background = '#ff0000', await new Promise(r => setTimeout(r, 8000)), "
              "[innerWidth, innerHeight])"},
             x.display());
  // The box starts inside out, so the first red pixel sets all four edges.
  struct Box {
    int left = W, top = H, right = -1, bottom = -1;
    long red = 0;
  } box;
  // Takes a picture about every half second until one shows red; the page stays red for 8 s, long
  // enough to be caught.
  for (int i = 0; i < 60 && box.red == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string shot = screenshot(x.display(), W, H);
    box = {};
    for (int y = 0; y < H && !shot.empty(); ++y)
      for (int px = 0; px < W; ++px) {
        auto* p = reinterpret_cast<const unsigned char*>(shot.data()) + (y * W + px) * 3;
        if (p[0] > 230 && p[1] < 30 && p[2] < 30) {
          ++box.red;
          box.left = std::min(box.left, px), box.right = std::max(box.right, px);
          box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
        }
      }
  }
  ASSERT_GT(box.red, 0) << "the page never turned red";
  EXPECT_EQ(box.right - box.left + 1, 1440);
  // 1440 × 900 = 1,296,000 pixels must all be red; anything drawn over the page lowers the count
  // while the outer edges stay the same.
  EXPECT_EQ(box.bottom - box.top + 1, 900);
  // Nothing over the page inside its area.
  EXPECT_EQ(box.red, static_cast<long>(box.right - box.left + 1) * (box.bottom - box.top + 1));
  // Asked before finish, while the page's 8 s wait still keeps the window open.
  EXPECT_EQ(vp::test::minimumSizeOfWindow(x.display(), 1440), (std::pair{1100, 680}));

  auto o = run.finish(std::chrono::seconds(60));
  EXPECT_EQ(o.out, "[prova] [1440,900]\n");
  EXPECT_EQ(o.exitCode, 0);
}

} // namespace
