/*
 * Drops the program name, tolerating argc 0, and returns runApplication's result as exit status.
 */
#include "app.h"
#include "atualizacao.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vp::runApplication(vp::scanCommandLine(args), vp::builtInUpdateConfig());
}
