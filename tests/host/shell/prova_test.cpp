// The host program itself, started as a user would, with the real browser (headless: no display here).
// Each run uses a copy of the executable in a folder of its own, so that parallel runs do not share data.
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

struct Outcome {
  std::string out;
  std::optional<int> exitCode; // nullopt: still running at the deadline (then ended with SIGTERM)
  int codeAfterTerm = -1;
};

class HostRun {
public:
  HostRun() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vp-prova-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file(VP_HOST_EXE, dir_ / "vandrel_pradnel");
  }
  ~HostRun() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Outcome start(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = (dir_ / "vandrel_pradnel").string();
    std::vector<char*> argv{exe.data()};
    for (auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The machine's name places the data folder; a name per run keeps runs apart.
    std::string machine = "COMPUTERNAME=teste-" + dir_.filename().string();
    std::vector<char*> env{machine.data()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("COMPUTERNAME=", 0) != 0 &&
          std::string_view(*e).rfind("DISPLAY=", 0) != 0 &&
          std::string_view(*e).rfind("LOCALAPPDATA=", 0) != 0)
        env.push_back(*e);
    std::string local = "LOCALAPPDATA=" + (dir_ / "local").string();
    env.push_back(local.data());
    env.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);

    Outcome o;
    auto until = std::chrono::steady_clock::now() + deadline;
    bool open = true;
    for (;;) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        o.codeAfterTerm = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      if (open && ::poll(&p, 1, 50) > 0) {
        char buf[4096];
        auto n = ::read(out[0], buf, sizeof buf);
        if (n > 0)
          o.out.append(buf, static_cast<std::size_t>(n));
        else
          open = false;
      } else if (!open) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      o.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    return o;
  }

private:
  fs::path dir_;
};

TEST(Prova, OnePlusOnePrintsTwoAndEndsWithZero) {
  HostRun run;
  auto o = run.start({"--eval=1+1"}, std::chrono::seconds(60));
  EXPECT_EQ(o.out, "[prova] 2\n");
  EXPECT_EQ(o.exitCode, 0);
}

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
  EXPECT_EQ(o.out.size(), nl + 1);
  EXPECT_EQ(o.out.rfind("{\"origin\":\"http://127.0.0.1:", 0), 0u);
  EXPECT_NE(o.out.find("\"secret\":\""), std::string::npos);
  EXPECT_NE(o.out.find("\"socket\":\"ws://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(o.codeAfterTerm, 0);
}

} // namespace
