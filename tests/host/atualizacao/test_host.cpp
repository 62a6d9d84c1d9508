// The real program with the update configuration a test hands in, for the end-to-end tests of the update
// prompt against a local update server:
//   atualizacao_test_host --servir --atualizacao=<JSON file with manifestUrl, publicKey, downloadPage,
//                                                platformKey, currentVersion, caFile>
#include "app.h"
#include "atualizacao.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string option = "--atualizacao=";
  vp::UpdateConfig config = vp::builtInUpdateConfig();
  for (const auto& a : args) {
    if (a.rfind(option, 0) != 0)
      continue;
    std::ifstream in(a.substr(option.size()));
    std::stringstream text;
    text << in.rdbuf();
    vp::Json given = vp::Json::parse(text.str(), nullptr, false);
    if (!given.is_object()) {
      std::fprintf(stderr, "configuração de atualização ilegível: %s\n", a.c_str());
      return 2;
    }
    config.manifestUrl = given.value("manifestUrl", config.manifestUrl);
    config.publicKey = given.value("publicKey", config.publicKey);
    config.downloadPage = given.value("downloadPage", config.downloadPage);
    config.platformKey = given.value("platformKey", config.platformKey);
    config.currentVersion = given.value("currentVersion", config.currentVersion);
    config.caFile = given.value("caFile", config.caFile);
  }
  return vp::runApplication(vp::scanCommandLine(args), config);
}
