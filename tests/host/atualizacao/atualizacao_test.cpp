// The updater against a local update server over real TLS, with packages signed by the real minisign tool
// and installers that really run (a script that writes down how it was started).
#include "atualizacao.h"
#include "atualizacao_manifest.h"
#include "atualizacao_minisign.h"
#include "support.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vp {
namespace {

using test::MinisignKeys;
using test::readText;
using test::Served;
using test::TempDir;
using test::TestAuthority;
using test::UpdateServer;
using test::writeText;

// Given to the parser and to the updater's configuration explicitly, so the tests read the same
// entry whatever machine runs them.
constexpr const char* PLATFORM = "linux-x86_64";

// Keeps each event in the order it was emitted. The lock covers emit() being called from a thread
// other than the test's.
class RecordedEvents final : public Events {
public:
  void emit(const std::string& name, Json payload) override {
    std::lock_guard guard(lock_);
    events_.push_back({name, std::move(payload)});
  }
  std::vector<std::pair<std::string, Json>> all() {
    // Returns a copy, so the caller can walk through it while more events come in.
    std::lock_guard guard(lock_);
    return events_;
  }

private:
  std::mutex lock_;
  std::vector<std::pair<std::string, Json>> events_;
};

// ---- Versions and manifests ----

TEST(AtualizacaoVersao, ComparesBySemanticPrecedence) {
  // The pairs cover the places where comparing text would go wrong: 0.10.0 is above 0.9.0, and
  // beta.2 is below beta.11. A pre-release ranks below its release, a numeric part below a word,
  // build data does not count, and a leading "v" is accepted.
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"0.1.0", "0.1.0", 0},
      {"0.1.1", "0.1.0", 1},
      {"0.2.0", "0.1.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.10.0", "0.9.0", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.7", "1.0.0", 0},
      {"v0.2.0", "0.1.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parseSemanticVersion(c.a), b = parseSemanticVersion(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compareVersions(*a, *b);
    // Only the sign of the result is relied on: 5 becomes 1 - 0 = 1, and -3 becomes 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments has to turn the sign around, so each row also tests the opposite
    // order.
    EXPECT_EQ(-((got > 0) - (got < 0)), (compareVersions(*b, *a) > 0) - (compareVersions(*b, *a) < 0));
  }
  // Refused are missing or extra parts, leading zeros, empty suffixes and surrounding spaces. The
  // last one has twenty digits, more than a 64-bit integer can hold, and must fail instead of
  // wrapping around.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+",
                          " 1.2.3", "1.2.3 ", "1.2.-3", "99999999999999999999.0.0"})
    EXPECT_FALSE(parseSemanticVersion(bad)) << bad;
}

TEST(AtualizacaoVersao, ReadsRfc3339Times) {
  // Lower-case letters, a fraction with an offset, 29 February of a leap year and second 60 are
  // all valid.
  for (const char* good : {"2026-12-14T12:00:00Z", "2026-12-14t12:00:00z", "2026-12-14T09:00:00.123-03:00",
                           "2024-02-29T23:59:60+00:00"})
    EXPECT_TRUE(isRfc3339DateTime(good)) << good;
  // 2026 is no leap year, so its 29 February is refused. So are hour 24, a missing offset, an
  // offset without a colon, a point without digits and text after the end.
  for (const char* bad :
       {"", "2026-12-14", "2026-12-14 12:00:00Z", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-12-14T24:00:00Z", "2026-12-14T12:00:00", "2026-12-14T12:00:00+0300", "2026-12-14T12:00:00.Z",
        "14/12/2026", "2026-12-14T12:00:00Zlixo"})
    EXPECT_FALSE(isRfc3339DateTime(bad)) << bad;
}

TEST(AtualizacaoManifesto, ReadsThisPlatformsEntryOrSaysWhatIsWrong) {
  // Shared by the rows that test other fields, so that the platform entry is not what makes them
  // fail.
  const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://x/p","signature":"c2ln"}})";
  // The first three rows show that notes and date may be missing and that null notes are accepted.
  // Among the errors, a list without this platform and no list at all give the same message.
  struct Case {
    std::string text;
    std::string error; // empty: read
  } cases[] = {
      {R"({"version":"0.2.0","notes":"Novidades","pub_date":"2026-12-14T12:00:00Z",)" + entry + "}", ""},
      {R"({"version":"0.2.0","notes":null,)" + entry + "}", ""},
      {R"({"version":"0.2.0",)" + entry + "}", ""},
      {"não é json", "o manifesto da atualização não é um objeto JSON"},
      {"[1,2]", "o manifesto da atualização não é um objeto JSON"},
      {R"({"version":"dois",)" + entry + "}", "o manifesto da atualização não traz uma versão válida"},
      {R"({)" + entry + "}", "o manifesto da atualização não traz uma versão válida"},
      {R"({"version":"0.2.0","notes":7,)" + entry + "}",
       "as notas do manifesto da atualização não são texto"},
      {R"({"version":"0.2.0","pub_date":"ontem",)" + entry + "}",
       "a data do manifesto da atualização não pôde ser lida"},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})",
       "o manifesto da atualização não traz a plataforma linux-x86_64"},
      {R"({"version":"0.2.0"})", "o manifesto da atualização não traz a plataforma linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "o manifesto da atualização não traz o endereço do pacote para linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x"}}})",
       "o manifesto da atualização não traz a assinatura do pacote para linux-x86_64"},
  };
  // The parser returns either the manifest or a message, so each row checks which of the two came
  // back before reading it.
  for (const auto& c : cases) {
    auto read = parseUpdateManifest(c.text, PLATFORM);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<UpdateManifest>(read))
          << c.text << ": " << std::get<std::string>(read);
      const auto& m = std::get<UpdateManifest>(read);
      EXPECT_EQ(m.version, "0.2.0");
      EXPECT_EQ(m.url, "https://x/p");
      EXPECT_EQ(m.signature, "c2ln");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.text;
      EXPECT_EQ(std::get<std::string>(read), c.error);
    }
  }
  // The loop compares only what all readable rows share; notes and date are checked on the first
  // row, which must remain the one that has both.
  auto full = std::get<UpdateManifest>(parseUpdateManifest(cases[0].text, PLATFORM));
  EXPECT_EQ(full.notes, "Novidades");
  EXPECT_EQ(full.pubDate, "2026-12-14T12:00:00Z");
}

// ---- minisign ----

class AtualizacaoAssinatura : public ::testing::Test {
protected:
  // Has to stand before the keys: members are initialised in order, and the key pair is written
  // into this folder.
  TempDir dir;
  MinisignKeys keys{dir / "chaves"};
  // If the key could not be read, std::get throws and the test fails there instead of going on
  // with an empty key.
  MinisignPublicKey key() {
    return std::get<MinisignPublicKey>(readMinisignPublicKey(keys.publicKeyBase64()));
  }
  std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
};

TEST_F(AtualizacaoAssinatura, AcceptsBothFormsMadeByTheRealTool) {
  std::string content = "conteúdo do pacote\n" + std::string(100000, 'x');
  writeText(dir / "pacote", content);
  // The tool can sign in a legacy form and in the current one, and the updater has to accept both
  // with the same public key.
  for (bool legacy : {false, true}) {
    std::string sig = keys.sign(dir / "pacote", legacy);
    // The tool's signature is a text of several lines, not a bare Base64 string.
    EXPECT_EQ(sig.find("\n") != std::string::npos, true);
    // No value means the signature was accepted; otherwise the result holds the reason.
    EXPECT_EQ(verifyMinisign(key(), sig, bytes(content)), std::nullopt) << (legacy ? "legado" : "atual");
    // The Base64 of the signature file, as manifests usually carry it.
    auto asBase64 = encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()));
    EXPECT_EQ(verifyMinisign(key(), asBase64, bytes(content)), std::nullopt);
  }
}

TEST_F(AtualizacaoAssinatura, RefusesWhatWasNotSignedByThisKey) {
  std::string content(5000, 'a');
  writeText(dir / "pacote", content);
  std::string sig = keys.sign(dir / "pacote");
  std::string legacySig = keys.sign(dir / "pacote", true);

  std::string altered = content;
  // Flips the lowest bit of one byte in the middle, so 'a' (0x61) becomes 0x60 and the length
  // stays the same.
  altered[2500] ^= 1;
  EXPECT_EQ(verifyMinisign(key(), sig, bytes(altered)), "a assinatura não confere com o pacote baixado");
  EXPECT_EQ(verifyMinisign(key(), legacySig, bytes(altered)),
            "a assinatura não confere com o pacote baixado");

  // A trusted comment changed after signing breaks the global signature.
  std::string forged = sig;
  // The leading line break keeps the search from stopping inside "untrusted comment: ". The whole
  // search text is 18 characters long, so the insertion below lands on the first character of the
  // comment itself.
  auto at = forged.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  forged.insert(at + 18, "x");
  // The untrusted comment is no part of what was signed.
  std::string recommented = "untrusted comment: outro comentário" + sig.substr(sig.find('\n'));
  EXPECT_EQ(verifyMinisign(key(), recommented, bytes(content)), std::nullopt);
  // The content is unchanged, so the message must blame the comment and not the package.
  EXPECT_EQ(verifyMinisign(key(), forged, bytes(content)),
            "o comentário confiável da assinatura foi alterado");

  MinisignKeys other(dir / "outras");
  auto otherKey = std::get<MinisignPublicKey>(readMinisignPublicKey(other.publicKeyBase64()));
  // The key id in the signature differs from the one in this key, which is reported as a different
  // key before any talk of the content.
  EXPECT_EQ(verifyMinisign(otherKey, sig, bytes(content)), "o pacote foi assinado com outra chave");
  // The same key id with another key: the signature itself fails.
  otherKey.keyId = key().keyId;
  // With the ids made equal, only the signature check is left to tell the keys apart.
  EXPECT_EQ(verifyMinisign(otherKey, sig, bytes(content)), "a assinatura não confere com o pacote baixado");

  // Nothing, a plain word, a text cut short and Base64 of something incomplete all have to end in
  // the same message, without an exception.
  for (const char* garbage : {"", "lixo", "untrusted comment: x\nAAAA\n", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
    EXPECT_EQ(verifyMinisign(key(), garbage, bytes(content)), "a assinatura do pacote não pôde ser lida")
        << garbage;
}

TEST_F(AtualizacaoAssinatura, ReadsOnlyAWholePublicKeyFileInBase64) {
  EXPECT_TRUE(std::holds_alternative<MinisignPublicKey>(readMinisignPublicKey(keys.publicKeyBase64())));
  // 152 Base64 characters stand for at most 114 bytes. The size makes sure that the helper passes
  // on the whole file and not just the key line.
  EXPECT_EQ(keys.publicKeyBase64().size(), 152u);
  std::string keyLine;
  {
    std::string file = readText(keys.publicFile);
    // Takes the second line of the file, the one below the comment.
    keyLine = file.substr(file.find('\n') + 1);
    keyLine = keyLine.substr(0, keyLine.find('\n'));
  }
  // The key line alone is refused as well, although it holds the key: only the complete file in
  // Base64 counts.
  for (const std::string& bad : {std::string(), std::string("lixo"), keyLine})
    EXPECT_EQ(std::get<std::string>(readMinisignPublicKey(bad)),
              "a chave pública das atualizações é inválida");
}

// ---- The updater against the local update server ----

class AtualizacaoServidor : public ::testing::Test {
protected:
  void SetUp() override {
    // Downloads here must not wander off to a proxy of the machine.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }

  // An installer that writes down its arguments and folder, padded to `size` bytes, signed.
  std::string makeInstaller(std::size_t size) {
    // Prints each argument on its own line and then the folder it was started from. The text goes
    // to ran.tmp and is renamed at the end, so once "ran" exists its content is complete and
    // waitForRun() cannot see half of it.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$(dirname \"$0\")\" > '" +
                         (dir / "ran.tmp").string() + "'\nmv '" + (dir / "ran.tmp").string() + "' '" +
                         (dir / "ran").string() + "'\nexit 0\n";
    // The padding consists of comment lines after the exit, so it never runs. The result passes
    // the requested size by less than one such line.
    while (script.size() < size)
      script += "# enchimento para o pacote ter o tamanho de um instalador de verdade\n";
    return script;
  }

  // Puts a manifest and the package it points to on the server, replacing what an earlier call put
  // there. The signature is taken as given, so a test can publish one that does not fit. With
  // withLength false the answer carries no Content-Length.
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               bool withLength = true) {
    server.put(
        "/v1/ultima.json",
        Served{Json{{"version", version},
                    {"notes", "Correções"},
                    {"pub_date", "2026-12-14T12:00:00Z"},
                    {"platforms",
                     {{PLATFORM, {{"url", server.url("/pacotes/instalador")}, {"signature", signature}}}}}}
                   .dump()});
    server.put("/pacotes/instalador", Served{package, withLength});
  }

  // The tool signs files, so the content is written to disk first. The server does not read that
  // file; publish() is given the bytes themselves.
  std::string signedPackage(const std::string& package) {
    writeText(dir / "instalador", package);
    return keys.sign(dir / "instalador");
  }

  // 0.1.0 is the installed version that every published one is measured against. The authority
  // file makes the updater accept the certificate of the test server.
  UpdateConfig config() {
    return UpdateConfig{.manifestUrl = server.url("/v1/ultima.json"),
                        .publicKey = keys.publicKeyBase64(),
                        .downloadPage = server.url("/download"),
                        .platformKey = PLATFORM,
                        .currentVersion = "0.1.0",
                        .caFile = authority.caFile.string()};
  }

  // Passing false makes it a portable copy. The callback, which stands for ending the program,
  // only sets a flag under the lock. It refers to this fixture and the updater refers to its
  // events, so an updater must not outlive the test.
  std::unique_ptr<Atualizacao> updater(bool installed = true) {
    return std::make_unique<Atualizacao>(config(), events, installed, [this] {
      std::lock_guard guard(lock);
      ended = true;
    });
  }

  // The installer is a process of its own, so its trace is polled every 20 ms. The last look after
  // the loop decides, even for a file that appeared right at the deadline. Where no run is
  // expected the whole limit is spent, so those callers pass a short one.
  bool waitForRun(std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(dir / "ran") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(dir / "ran");
  }

  // Also checks that no event of another name was emitted.
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (auto& [name, payload] : events.all()) {
      EXPECT_EQ(name, "atualizacao-progresso");
      out.push_back(payload);
    }
    return out;
  }

  bool hasEnded() {
    std::lock_guard guard(lock);
    return ended;
  }

  // The order of these members matters: the authority and the keys write into the folder, and the
  // server needs the authority. Destruction goes the other way round, so the folder is there until
  // the rest is gone.
  TempDir dir;
  TestAuthority authority{dir.path()};
  MinisignKeys keys{dir / "chaves"};
  UpdateServer server{authority};
  RecordedEvents events;
  std::mutex lock;
  bool ended = false;
};

TEST_F(AtualizacaoServidor, ANewerVersionIsOfferedWithItsNotesAndDate) {
  // Neither package nor signature is real. Checking for an update must not touch them, which the
  // request list at the end confirms.
  publish("0.2.0", "pacote", "assinatura");
  auto checked = updater()->procurar();
  ASSERT_TRUE(std::holds_alternative<UpdateStatus>(checked)) << std::get<std::string>(checked);
  // Compares the whole object, so a field too many fails as well as one missing.
  EXPECT_EQ(statusJson(std::get<UpdateStatus>(checked)), (Json{{"instalado", true},
                                                               {"versao", "0.1.0"},
                                                               {"nova", "0.2.0"},
                                                               {"notas", "Correções"},
                                                               {"data", "2026-12-14T12:00:00Z"},
                                                               {"pagina", server.url("/download")}}));
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /v1/ultima.json"});
}

TEST_F(AtualizacaoServidor, TheSameOrAnOlderVersionIsNoUpdate) {
  // The same version, an older one and a pre-release of the installed one, which ranks below it.
  for (const char* version : {"0.1.0", "0.0.9", "0.1.0-rc.1"}) {
    publish(version, "pacote", "assinatura");
    auto u = updater();
    auto checked = u->procurar();
    ASSERT_TRUE(std::holds_alternative<UpdateStatus>(checked)) << std::get<std::string>(checked);
    // Without a newer version "nova" is null, and the fields for notes and date are left out
    // altogether.
    EXPECT_EQ(statusJson(std::get<UpdateStatus>(checked)), (Json{{"instalado", true},
                                                                 {"versao", "0.1.0"},
                                                                 {"nova", nullptr},
                                                                 {"pagina", server.url("/download")}}))
        << version;
    // The check kept nothing to install, so the user is told to check again.
    EXPECT_EQ(u->instalar(), "Procure a atualização de novo.");
  }
}

TEST_F(AtualizacaoServidor, ABadManifestOrServerFailsTheCheck) {
  // Failures of the parser, of the server and of the size limit all reach the user behind the same
  // opening words. The blank manifest is 2u << 20 = 2097152 bytes long, more than the updater
  // accepts for it.
  struct Case {
    Served manifest;
    std::string text;
  } cases[] = {
      {Served{"{\"version\": "}, "o manifesto da atualização não é um objeto JSON"},
      {Served{R"({"version":"0.2.0","pub_date":"amanhã","platforms":{}})"},
       "a data do manifesto da atualização não pôde ser lida"},
      {Served{R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})"},
       "o manifesto da atualização não traz a plataforma linux-x86_64"},
      {Served{"", true, 503}, "o servidor respondeu 503"},
      {Served{std::string(2u << 20, ' ')}, "o servidor mandou mais do que o tamanho permitido"},
  };
  for (const auto& c : cases) {
    server.put("/v1/ultima.json", c.manifest);
    auto checked = updater()->procurar();
    ASSERT_TRUE(std::holds_alternative<std::string>(checked)) << c.text;
    EXPECT_EQ(std::get<std::string>(checked), "Não deu para procurar a atualização: " + c.text);
  }
  // A check that finds nothing new keeps the update an earlier one found.
  auto u = updater();
  publish("0.2.0", "pacote", "assinatura");
  ASSERT_TRUE(std::holds_alternative<UpdateStatus>(u->procurar()));
  // From here the server sends something unreadable, so the second check fails after the first one
  // had found 0.2.0.
  server.put("/v1/ultima.json", Served{"lixo"});
  ASSERT_TRUE(std::holds_alternative<std::string>(u->procurar()));
  // The text begins with the words for an installation that did not finish, and not with the
  // request to check again. So the update was still remembered; it fails now because its package
  // has no valid signature.
  auto again = u->instalar();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rfind("A atualização não terminou: ", 0), 0u) << *again;
}

TEST_F(AtualizacaoServidor, OnlyHttpsIsSpokenAndOnlyATrustedServer) {
  auto plain = config();
  // Uses the real port of the server, so the scheme is the only thing wrong with the address.
  plain.manifestUrl = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/ultima.json";
  // No callback is given, since a check alone never ends the program.
  auto checked = Atualizacao(plain, events, true, nullptr).procurar();
  ASSERT_TRUE(std::holds_alternative<std::string>(checked));
  EXPECT_EQ(
      std::get<std::string>(checked).rfind("Não deu para procurar a atualização: o endereço não é HTTPS", 0),
      0u)
      << std::get<std::string>(checked);

  // Trusting another authority, the server's certificate is refused before any request.
  publish("0.2.0", "pacote", "assinatura");
  std::filesystem::create_directories(dir / "outra");
  // A folder of its own keeps the second authority from writing over the files of the first.
  TestAuthority other(dir / "outra");
  auto untrusted = config();
  untrusted.caFile = other.caFile.string();
  checked = Atualizacao(untrusted, events, true, nullptr).procurar();
  ASSERT_TRUE(std::holds_alternative<std::string>(checked));
  // Holds for both attempts: neither the plain address nor the untrusted certificate led to a
  // request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AtualizacaoServidor, ASignedPackageIsStartedPassivelyAndTheProgramEnds) {
  // Large enough for the download to report its progress more than once, which is checked further
  // down.
  std::string package = makeInstaller(300'000);
  publish("0.2.0", package, signedPackage(package));
  auto u = updater();
  ASSERT_TRUE(std::holds_alternative<UpdateStatus>(u->procurar()));
  // No value means success; otherwise the text for the user would be here.
  EXPECT_EQ(u->instalar(), std::nullopt);
  // The callback must already have run when instalar() returns, so there is no waiting here.
  EXPECT_TRUE(hasEnded());
  ASSERT_TRUE(waitForRun());
  // The text is the argument, a line break, the folder and a line break. For "--passive", "/tmp/a"
  // the first break is at 9 and the size is 17, so the folder has 17 - 9 - 2 = 6 characters.
  std::string ran = readText(dir / "ran");
  EXPECT_EQ(ran.substr(0, ran.find('\n')), "--passive");
  // It ran from a folder of its own that only this user can reach.
  std::filesystem::path folder = ran.substr(ran.find('\n') + 1, ran.size() - ran.find('\n') - 2);
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  // The file that was run holds exactly the bytes that were signed.
  EXPECT_EQ(readText(folder / "instalador"), package);
  // The folder is still there after the installer has run, and it lies outside the fixture's own,
  // so the test removes it.
  std::filesystem::remove_all(folder);

  auto steps = progress();
  ASSERT_GE(steps.size(), 2u);
  // Starting from 0 with a strict comparison also rules out a first report of nothing and two
  // equal reports in a row.
  std::uint64_t last = 0;
  for (const auto& p : steps) {
    EXPECT_EQ(p["total"], package.size());
    EXPECT_GT(p["baixado"].get<std::uint64_t>(), last);
    last = p["baixado"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, package.size());
}

TEST_F(AtualizacaoServidor, WithoutContentLengthTheTotalIsNull) {
  std::string package = makeInstaller(300'000);
  // The last argument leaves the length out of the server's answer; everything else is as in the
  // case before.
  publish("0.2.0", package, signedPackage(package), false);
  auto u = updater();
  ASSERT_TRUE(std::holds_alternative<UpdateStatus>(u->procurar()));
  EXPECT_EQ(u->instalar(), std::nullopt);
  ASSERT_TRUE(waitForRun());
  auto steps = progress();
  ASSERT_GE(steps.size(), 2u);
  for (const auto& p : steps)
    EXPECT_TRUE(p["total"].is_null()) << p.dump();
  // The bytes received are still counted, and the last report has to reach the full size.
  EXPECT_EQ(steps.back()["baixado"], package.size());
  std::string ran = readText(dir / "ran");
  std::filesystem::remove_all(ran.substr(ran.find('\n') + 1, ran.size() - ran.find('\n') - 2));
}

TEST_F(AtualizacaoServidor, APackageAlteredByOneByteIsRefusedAndNeverRun) {
  std::string package = makeInstaller(20'000);
  std::string signature = signedPackage(package);
  std::string altered = package;
  // Changes a single bit after signing. The size stays the same, so only the signature can reveal
  // it.
  altered[package.size() / 2] ^= 0x20;
  publish("0.2.0", altered, signature);
  auto u = updater();
  ASSERT_TRUE(std::holds_alternative<UpdateStatus>(u->procurar()));
  EXPECT_EQ(u->instalar(), "A atualização não terminou: a assinatura não confere com o pacote baixado");
  // The program must go on running when the package is refused.
  EXPECT_FALSE(hasEnded());
  // The update was taken out by the attempt: without a new check there is nothing to install.
  EXPECT_EQ(u->instalar(), "Procure a atualização de novo.");
  // Gives a wrongly started installer one second to leave its trace.
  EXPECT_FALSE(waitForRun(std::chrono::seconds(1)));
  // One manifest and one package: the second instalar() answered without asking the server.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /v1/ultima.json", "GET /pacotes/instalador"}));
}

TEST_F(AtualizacaoServidor, AFailedDownloadForgetsTheUpdateToo) {
  std::string package = makeInstaller(1000);
  publish("0.2.0", package, signedPackage(package));
  // Replaces the package that publish() has just put there; the manifest still points to it.
  server.put("/pacotes/instalador", Served{"", true, 404});
  auto u = updater();
  // Before any check there is nothing to install either, and the answer is the same as after a
  // failed attempt.
  EXPECT_EQ(u->instalar(), "Procure a atualização de novo.");
  ASSERT_TRUE(std::holds_alternative<UpdateStatus>(u->procurar()));
  EXPECT_EQ(u->instalar(), "A atualização não terminou: o servidor respondeu 404");
  EXPECT_EQ(u->instalar(), "Procure a atualização de novo.");
}

TEST_F(AtualizacaoServidor, APortableCopyAnswersWithoutAnyRequest) {
  publish("0.2.0", "pacote", "assinatura");
  // A newer version is on the server, yet a portable copy has to answer from its configuration
  // alone and offer nothing.
  auto checked = updater(false)->procurar();
  ASSERT_TRUE(std::holds_alternative<UpdateStatus>(checked));
  EXPECT_EQ(statusJson(std::get<UpdateStatus>(checked)), (Json{{"instalado", false},
                                                               {"versao", "0.1.0"},
                                                               {"nova", nullptr},
                                                               {"pagina", server.url("/download")}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AtualizacaoServidor, TheCommandsAnswerWithTheStatusObjectAndTheTexts) {
  // The commands share the updater with the test, so what one handler finds is there for the
  // other.
  auto shared = std::shared_ptr<Atualizacao>(updater());
  auto commands = atualizacaoCommands(shared);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].name, "atualizacao_procurar");
  EXPECT_EQ(commands[1].name, "atualizacao_instalar");
  EXPECT_EQ(commands[0].thread, CommandThread::Async);
  EXPECT_EQ(commands[1].thread, CommandThread::Async);
  // Serves both calls below. The handlers are called directly, so the name in the request does not
  // choose between them.
  Request none{.name = "atualizacao_instalar", .args = Json::object(), .body = std::nullopt, .headers = {}};
  auto refused = commands[1].handler(none);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Procure a atualização de novo.");
  // The published version equals the installed one, so the check succeeds with nothing to offer
  // and "nova" is null.
  publish("0.1.0", "pacote", "assinatura");
  auto answered = commands[0].handler(none);
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered.json()["nova"], nullptr);
}

} // namespace
} // namespace vp
