/*
 * Looks for an update and installs it, in two steps joined by found_. procurar downloads and
 * parses the manifest, compares versions and leaves a newer manifest in found_; instalar takes it
 * out, downloads the package, verifies its signature and hands the bytes to the platform's
 * installer. An install therefore needs a check that found something first. lock_ guards found_
 * for the hand-over alone, not during a transfer, and stopping_ is the flag both downloads watch.
 */
#include "atualizacao.h"

#include "atualizacao_http.h"
#include "atualizacao_minisign.h"
#include "platform/update_installer.h"

#include <utility>

namespace vp {

namespace {

constexpr std::string_view CHECK_FAILED = "Não deu para procurar a atualização: ";
constexpr std::string_view INSTALL_FAILED = "A atualização não terminou: ";
constexpr std::string_view LOOK_AGAIN = "Procure a atualização de novo.";

} // namespace

// `nova` is null when nothing newer was found, and then `notas` and `data` are absent altogether.
// With an update they are present, but null where the manifest gave none.
Json statusJson(const UpdateStatus& status) {
  Json out{{"instalado", status.installed},
           {"versao", status.version},
           {"nova", status.newVersion ? Json(*status.newVersion) : Json(nullptr)},
           {"pagina", status.page}};
  if (status.newVersion) {
    out["notas"] = status.notes ? Json(*status.notes) : Json(nullptr);
    out["data"] = status.date ? Json(*status.date) : Json(nullptr);
  }
  return out;
}

Atualizacao::Atualizacao(UpdateConfig config, Events& events, bool installed,
                         std::function<void()> endProgram)
    : config_(std::move(config)), events_(events), installed_(installed), endProgram_(std::move(endProgram)) {
}

// The error text comes back bare; procurar puts CHECK_FAILED in front of it.
std::variant<UpdateManifest, std::string> Atualizacao::fetchManifest() {
  auto body = httpsGet(HttpsGet{.url = config_.manifestUrl,
                                .caFile = config_.caFile,
                                .maxBytes = config_.maxManifestBytes,
                                .timeout = config_.manifestTimeout,
                                .progress = nullptr,
                                .cancel = &stopping_});
  if (auto* error = std::get_if<std::string>(&body))
    return *error;
  const auto& bytes = std::get<std::vector<std::uint8_t>>(body);
  return parseUpdateManifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                             config_.platformKey);
}

std::variant<UpdateStatus, std::string> Atualizacao::procurar() {
  UpdateStatus status{
      .installed = installed_, .version = config_.currentVersion, .page = config_.downloadPage};
  // A portable copy answers here, before any network access, with newVersion unset.
  if (!installed_)
    return status;
  auto current = parseSemanticVersion(config_.currentVersion);
  if (!current)
    return std::string(CHECK_FAILED) + "a versão deste programa não é válida";
  auto fetched = fetchManifest();
  if (auto* error = std::get_if<std::string>(&fetched))
    return std::string(CHECK_FAILED) + *error;
  auto& manifest = std::get<UpdateManifest>(fetched);
  // The parsed version can be dereferenced because parseUpdateManifest rejects a manifest whose
  // version doesn't parse. An equal version compares as 0 and counts as no update, like an older
  // one.
  if (compareVersions(*parseSemanticVersion(manifest.version), *current) <= 0)
    return status;
  status.newVersion = manifest.version;
  status.notes = manifest.notes;
  status.date = manifest.pubDate;
  std::lock_guard guard(lock_);
  // status took its copies above, since the move leaves the manifest's strings unspecified.
  found_ = std::move(manifest);
  return status;
}

std::optional<std::string> Atualizacao::instalar() {
  std::optional<UpdateManifest> update;
  {
    std::lock_guard guard(lock_);
    // Taking the manifest out means a second call, or a retry after a failure, gets LOOK_AGAIN
    // until a new check finds the update again.
    update = std::exchange(found_, std::nullopt);
  }
  if (!update)
    return std::string(LOOK_AGAIN);
  auto fail = [](const std::string& cause) { return std::string(INSTALL_FAILED) + cause; };

  // The key is read before anything is downloaded: without a usable key nothing could ever be trusted.
  auto key = readMinisignPublicKey(config_.publicKey);
  if (auto* error = std::get_if<std::string>(&key))
    return fail(*error);

  auto body = httpsGet(HttpsGet{.url = update->url,
                                .caFile = config_.caFile,
                                .maxBytes = config_.maxPackageBytes,
                                .timeout = config_.packageTimeout,
                                .progress =
                                    [this](std::uint64_t received, std::optional<std::uint64_t> total) {
                                      events_.emit("atualizacao-progresso",
                                                   Json{{"baixado", received},
                                                        {"total", total ? Json(*total) : Json(nullptr)}});
                                    },
                                .cancel = &stopping_});
  if (auto* error = std::get_if<std::string>(&body))
    return fail(*error);
  const auto& package = std::get<std::vector<std::uint8_t>>(body);

  // The signature covers the whole package, so it is checked once the download is complete and
  // before the installer gets a byte. A returned text is the reason for refusal.
  if (auto mismatch = verifyMinisign(std::get<MinisignPublicKey>(key), update->signature, package))
    return fail(*mismatch);
  // httpsGet watches stopping_ just while it transfers; a stop that arrives during the signature
  // check is caught here.
  if (stopping_.load())
    return fail("o programa está fechando");
  if (auto error = platform::startInstaller(package))
    return fail("o instalador não abriu: " + *error);
  // Reached once startInstaller reported no error, so a failed start leaves the program running.
  if (endProgram_)
    endProgram_();
  return std::nullopt;
}

void Atualizacao::stop() {
  // Sets the flag without waiting for the download to end. It is not reset here, so later
  // downloads are cancelled too.
  stopping_.store(true);
}

} // namespace vp
