#pragma once
// Processes as /proc shows them, for tests that look at what a host started and what it left behind.
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vp::test {

struct ProcessState {
  pid_t parent = 0;
  char state = 0; // 'Z' for a zombie: ended, only not collected yet
  std::string name;
};

inline bool readProcessState(pid_t pid, ProcessState& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
    return false;
  out.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  rest >> out.state >> out.parent;
  return static_cast<bool>(rest);
}

// Every process started by `root`, by the processes it started, and so on.
inline std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all; // pid, parent
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
      continue;
    ProcessState s;
    if (readProcessState(static_cast<pid_t>(std::stol(name)), s))
      all.emplace_back(static_cast<pid_t>(std::stol(name)), s.parent);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (auto [pid, parent] : all)
      if (parent == found[i])
        found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// True while the process runs (a zombie has ended).
inline bool running(pid_t pid) {
  ProcessState s;
  return readProcessState(pid, s) && s.state != 'Z';
}

// The ones of `pids` still running after waiting up to `patience` for them to end.
inline std::vector<pid_t> stillRunning(const std::vector<pid_t>& pids, std::chrono::milliseconds patience) {
  auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<pid_t> left;
    for (pid_t p : pids)
      if (running(p))
        left.push_back(p);
    if (left.empty() || std::chrono::steady_clock::now() >= until)
      return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

} // namespace vp::test
