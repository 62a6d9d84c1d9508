#pragma once
// Online update: looks for a newer version in the update server's manifest and, when the presenter agrees,
// downloads the installer, checks its minisign signature and starts it in passive mode, then ends the
// program so that the installer can replace it. A portable copy never updates itself; it only tells where
// the installer can be downloaded.
#include "atualizacao_manifest.h"
#include "command.h"
#include "module.h"
#include "services.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vp {

// Where updates come from and how they are trusted; fixed when the program is built, handed in by tests.
struct UpdateConfig {
  // The manifest's address, path "/v1/ultima.json".
  std::string manifestUrl;
  // The Base64 text of the minisign public key file whose secret key signs the installers.
  std::string publicKey;
  // The web page people download the installer from, path "/download".
  std::string downloadPage;
  // The member of the manifest's `platforms` that describes this build's installer.
  std::string platformKey;
  // This program's version.
  std::string currentVersion;
  // Certificate authorities to trust instead of the system's (a test's own); empty in the program.
  std::string caFile;
  std::uint64_t maxManifestBytes = 1u << 20;
  std::uint64_t maxPackageBytes = 512u << 20;
  std::chrono::seconds manifestTimeout{60};
  std::chrono::seconds packageTimeout{1800};
};

// The configuration this build was made with.
UpdateConfig builtInUpdateConfig();

// The answer of a check.
struct UpdateStatus {
  bool installed = false;
  std::string version;
  // Set only when a newer version was found.
  std::optional<std::string> newVersion;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string page;
};

// The status object of the page's check: `instalado`, `versao`, `nova`, `pagina`, and `notas` and `data`
// when an update was found.
Json statusJson(const UpdateStatus& status);

class Atualizacao {
public:
  // `installed` is false for a portable copy. `endProgram` ends the program once the installer runs; it is
  // called from the installing thread.
  Atualizacao(UpdateConfig config, Events& events, bool installed, std::function<void()> endProgram);

  // The check; the error is the page's whole rejection text.
  std::variant<UpdateStatus, std::string> procurar();
  // Download, check and start of the update found by the last check, which is forgotten whatever happens.
  // nullopt once the installer was started and the program asked to end; otherwise the rejection text.
  std::optional<std::string> instalar();
  // The program is ending: a download under way stops at its next block.
  void stop();

private:
  std::variant<UpdateManifest, std::string> fetchManifest();

  const UpdateConfig config_;
  Events& events_;
  const bool installed_;
  std::function<void()> endProgram_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::optional<UpdateManifest> found_;
};

std::vector<Command> atualizacaoCommands(std::shared_ptr<Atualizacao> atualizacao);

// The module with its configuration: the build's own in the program, a test's own in tests.
Module atualizacaoModule(const ModuleContext& context, const UpdateConfig& config);

} // namespace vp
