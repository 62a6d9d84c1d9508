#pragma once
// Start-up, the event loop, the exit handler and the prova run of the host program.
#include <optional>
#include <string>
#include <vector>

namespace vp {

struct UpdateConfig;

inline constexpr int EXIT_NORMAL = 0;
inline constexpr int EXIT_START_FAILED = 101;

struct LaunchOptions {
  // The prova expression of the first argument that begins with "--eval=" (possibly empty).
  std::optional<std::string> prova;
  // "--servir" or "--servir=<port>": serve the page and the command channel without opening a window.
  bool servir = false;
  unsigned short servirPort = 0;
};

LaunchOptions scanCommandLine(const std::vector<std::string>& args);

// The script the prova run evaluates in the page: it reports the expression's JSON text (or the JSON text of
// "erro: " + the error) through the command prova_resultado.
std::string provaScript(const std::string& expression);

// Runs the program with where its updates come from (the build's own, or a test's); returns its exit code.
int runApplication(const LaunchOptions& options, const UpdateConfig& updates);

} // namespace vp
