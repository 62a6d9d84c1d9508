#pragma once
// Start-up, the event loop, the exit handler and the prova run of the host program.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vp {

struct UpdateConfig;

inline constexpr int EXIT_NORMAL = 0;
inline constexpr int EXIT_START_FAILED = 101;
// A prova run whose expression gave no result within its time limit.
inline constexpr int EXIT_PROVA_TIMEOUT = 124;
// How long a prova run waits for its result once the expression was handed to the page.
inline constexpr std::chrono::seconds PROVA_LIMIT{120};

struct LaunchOptions {
  // The prova expression of the first argument that begins with "--eval=" (possibly empty).
  std::optional<std::string> prova;
  // "--servir" or "--servir=<port>": serve the page and the command channel without opening a window.
  bool servir = false;
  unsigned short servirPort = 0;
  // "--prova-limite=<seconds>": another time limit for the prova run (tests use short ones).
  std::chrono::seconds provaLimit = PROVA_LIMIT;
};

LaunchOptions scanCommandLine(const std::vector<std::string>& args);

// The script the prova run evaluates in the page: it reports the expression's JSON text (or the JSON text of
// "erro: " + the error) through the command prova_resultado.
std::string provaScript(const std::string& expression);

// Runs the program with where its updates come from (the build's own, or a test's); returns its exit code.
int runApplication(const LaunchOptions& options, const UpdateConfig& updates);

} // namespace vp
