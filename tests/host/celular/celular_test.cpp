// The phone server through its real HTTPS interface on loopback: start answer, files, certificate, QR code,
// authorisation, signalling and long poll, ports, and clients that misbehave.
#include "celular.h"
#include "https_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace vp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::httpsRequest;

// Events may be emitted from the server's threads while the test thread reads, so every access to
// events_ goes through lock_.
class RecordedEvents final : public Events {
public:
  void emit(const std::string& name, Json payload) override {
    std::lock_guard guard(lock_);
    events_.emplace_back(name, std::move(payload));
    changed_.notify_all();
  }
  // Waits for at least count events and returns a copy of what is recorded. Running out of time is
  // not an error here: the shorter list comes back, which is why callers assert its size before
  // indexing.
  std::vector<std::pair<std::string, Json>> waitFor(std::size_t count, std::chrono::milliseconds wait = 5s) {
    std::unique_lock guard(lock_);
    // The predicate is tested before sleeping, so events recorded before this call count too, and
    // a spurious wake-up goes back to waiting.
    changed_.wait_for(guard, wait, [&] { return events_.size() >= count; });
    return events_;
  }
  // A snapshot that does not wait.
  std::size_t count() {
    std::lock_guard guard(lock_);
    return events_.size();
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A file that is missing or cannot be opened reads as an empty string.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, because tests plant files in the phone folder before any
// server has made it. Existing content is replaced.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Turns 'a' into "%61". The buffer holds the percent sign, two hex digits and the terminator; the
// cast keeps a byte above 0x7F from being sign-extended into more digits than fit.
std::string percentEncoded(char c) {
  char text[4];
  std::snprintf(text, sizeof text, "%%%02X", static_cast<unsigned char>(c));
  return text;
}

// Returns the command's standard output alone. The exit status is dropped and a failed popen gives
// an empty string, so callers judge success by comparing the text.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), p))
      out.append(chunk.data(), n);
    ::pclose(p);
  }
  return out;
}

// Sockets that hold the phone ports, as another program would.
struct HeldPorts {
  // Declared before the acceptors so that it is destroyed after them; they need their context
  // while closing.
  asio::io_context io;
  std::vector<tcp::acceptor> acceptors;
  // Both ends are included. Construction throws when one of the ports is already in use, and the
  // ports are released when the acceptors are destroyed.
  explicit HeldPorts(unsigned first, unsigned last) {
    // The counter is wider than a port number, so a range ending at 65535 still terminates.
    for (unsigned p = first; p <= last; ++p)
      acceptors.emplace_back(io, tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(p)));
  }
};

// Gives a test its own data folder, short time limits and a server that is built on demand and
// torn down before the folder goes.
class CelularTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the removal below clears
    // what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("celular-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Neither level exists yet, so starting the server also has to create the parent folder.
    config_.folder = root_ / "dados" / "celular";
    config_.hostName = "teste";
    config_.probeTarget = "127.0.0.1";
    // Short limits keep the tests with stalled clients quick. They do not shorten the long poll,
    // which is still expected to last twenty seconds.
    config_.limits.handshake = 1s;
    config_.limits.request = 2s;
    config_.limits.response = 2s;
  }
  void TearDown() override {
    // The server goes first, so that it is no longer running when its folder is deleted.
    celular_.reset();
    fs::remove_all(root_);
  }

  // Built on the first call, which lets a test change config_ beforehand; later calls return the
  // same server.
  Celular& celular() {
    if (!celular_)
      celular_ = std::make_unique<Celular>(events_, config_);
    return *celular_;
  }
  // A failure is recorded with its detail, but ADD_FAILURE does not stop the test. The std::get
  // that follows then throws on the wrong alternative, and that ends it.
  CelularStart started() {
    auto r = celular().start();
    if (auto* e = std::get_if<CelularError>(&r))
      ADD_FAILURE() << "start failed: " << int(e->failure) << " " << e->detail;
    return std::get<CelularStart>(r);
  }
  // Takes everything after "?t=", so it relies on the password being the last thing in the link:
  // ".../?t=ab12" gives "ab12".
  std::string password(const CelularStart& s) { return s.url.substr(s.url.find("?t=") + 3); }
  // Read from disk at each use, so after a renewal the requests are made with the new certificate.
  std::string cert() { return readFile(config_.folder / "cert.pem"); }
  test::HttpsReply get(const CelularStart& s, const std::string& target) {
    return httpsRequest(s.port, cert(), "GET", target);
  }
  test::HttpsReply post(const CelularStart& s, const std::string& target, const std::string& body) {
    return httpsRequest(s.port, cert(), "POST", target, body);
  }

  fs::path root_;
  CelularConfig config_;
  // Declared before celular_, so it is destroyed after the server that reports to it.
  RecordedEvents events_;
  std::unique_ptr<Celular> celular_;
};

TEST_F(CelularTest, StartAnswersTheLinkAndKeepsItsFiles) {
  auto s = started();
  EXPECT_EQ(s.ip, "127.0.0.1");
  EXPECT_EQ(s.port, 8443);
  EXPECT_TRUE(std::regex_match(s.url, std::regex("https://127\\.0\\.0\\.1:8443/\\?t=[0-9a-f]{24}"))) << s.url;
  // An exact comparison: the file holds the password with no line break after it.
  EXPECT_EQ(readFile(config_.folder / "senha.txt"), password(s));
  EXPECT_EQ(readFile(config_.folder / "ip.txt"), "127.0.0.1");
  EXPECT_NE(readFile(config_.folder / "key.pem").find("PRIVATE KEY"), std::string::npos);
  // Only the owner may enter the folder, since the private key and the password lie in it.
  EXPECT_EQ(fs::status(config_.folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // Starting a running server must return the same link, or a code already scanned would stop
  // working.
  auto again = started();
  EXPECT_EQ(again.url, s.url);
  EXPECT_EQ(again.qr, s.qr);
  EXPECT_EQ(again.port, s.port);

  std::string names =
      run("openssl x509 -noout -ext subjectAltName -in '" + (config_.folder / "cert.pem").string() + "'");
  // The match covers the order of the names and the line end, so nothing may follow the host name,
  // which is hostName with ".local" added.
  EXPECT_NE(names.find("IP Address:127.0.0.1, DNS:localhost, DNS:teste.local\n"), std::string::npos) << names;
}

// Draws the SVG with rsvg-convert and reads it back with zbarimg, so both tools must be installed.
TEST_F(CelularTest, TheQrCodeDecodesToTheLink) {
  auto s = started();
  auto svg = root_ / "qr.svg";
  auto png = root_ / "qr.png";
  writeFile(svg, s.qr);
  ASSERT_EQ(std::system(("rsvg-convert -o '" + png.string() + "' '" + svg.string() + "'").c_str()), 0);
  std::string decoded = run("zbarimg --raw -q '" + png.string() + "'");
  // zbarimg ends its output with a line break.
  EXPECT_EQ(decoded, s.url + "\n");

  std::smatch size;
  ASSERT_TRUE(std::regex_search(s.qr, size, std::regex("width=\"(\\d+)\"")));
  int pixels = std::stoi(size[1]);
  // Together the two bounds allow widths from 240 to 321 pixels.
  EXPECT_GE(pixels, 240);
  EXPECT_LT(pixels, 240 + 2 * 41); // one module more than needed at most
  EXPECT_NE(s.qr.find("fill=\"#000000\""), std::string::npos);
  EXPECT_NE(s.qr.find("fill=\"#ffffff\""), std::string::npos);
}

// The password is checked before the path: an unknown path gives 403 without it and 404 with it.
// The refusal text goes out for the page itself, while other paths get an empty 403.
TEST_F(CelularTest, EveryRequestNeedsThePassword) {
  auto s = started();
  const std::string pw = password(s);
  const std::string FORBIDDEN = "Link sem senha. Escaneie o QR code de novo no Pradnel.";
  const std::string TEXT = "text/plain; charset=UTF-8";
  struct Case {
    std::string method, target, body;
    int status;
    std::string contentType, responseBody;
  };
  // The parameter may stand anywhere in the query, but its name is case-sensitive and its value is
  // compared as sent: one character more or less, or a percent-encoded first digit, is refused. A
  // password in the body or under another name does not count.
  const std::vector<Case> cases = {
      {"GET", "/?t=" + pw, "", 200, "text/html; charset=utf-8", std::string(PHONE_PAGE)},
      {"GET", "/?x=1&t=" + pw, "", 200, "text/html; charset=utf-8", std::string(PHONE_PAGE)},
      {"GET", "/?t=" + pw + "&x=1", "", 200, "text/html; charset=utf-8", std::string(PHONE_PAGE)},
      {"GET", "/?t=" + pw + "0", "", 403, TEXT, FORBIDDEN},
      {"GET", "/?t=" + pw.substr(1), "", 403, TEXT, FORBIDDEN},
      {"GET", "/", "", 403, TEXT, FORBIDDEN},
      {"GET", "/?t=", "", 403, TEXT, FORBIDDEN},
      {"GET", "/?T=" + pw, "", 403, TEXT, FORBIDDEN},
      {"GET", "/?t=" + percentEncoded(pw[0]) + pw.substr(1), "", 403, TEXT, FORBIDDEN},
      {"GET", "/?xt=" + pw, "", 403, TEXT, FORBIDDEN},
      {"POST", "/sinal", "t=" + pw, 403, TEXT, ""},
      {"POST", "/sinal?x=" + pw, "{\"type\":\"hello\",\"t\":\"" + pw + "\"}", 403, TEXT, ""},
      {"GET", "/sinal", "", 403, TEXT, ""},
      {"GET", "/nada", "", 403, TEXT, ""},
      {"GET", "/nada?t=" + pw, "", 404, TEXT, ""},
      {"GET", "/sinal/?t=" + pw, "", 404, TEXT, ""},
      {"POST", "/?t=" + pw, "{}", 404, TEXT, ""},
      {"PUT", "/sinal?t=" + pw, "{}", 404, TEXT, ""},
  };
  for (const auto& c : cases) {
    auto r = httpsRequest(s.port, cert(), c.method, c.target, c.body);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, c.contentType);
    EXPECT_EQ(r.cacheControl, "no-store");
    EXPECT_EQ(r.body, c.responseBody);
  }
  // This covers the 404 cases as well: a POST to the page and a PUT to the signalling path carry
  // the right password and still must not emit anything.
  EXPECT_EQ(events_.count(), 0u) << "a refused post reached the page";
}

TEST_F(CelularTest, PostsReachThePageAndHelloClearsTheQueue) {
  auto s = started();
  const std::string q = "/sinal?t=" + password(s);
  // These two wait in the queue from before the phone says hello. If hello did not clear them, the
  // poll at the end would return them ahead of the new answer.
  celular().send(R"({"type":"answer","sdp":"velha"})");
  celular().send(R"({"type":"bye"})");

  // Unreadable JSON gets the same 204 as a good message; the difference shows in the events, where
  // hello comes first.
  auto invalid = post(s, q, "{não é json");
  EXPECT_EQ(invalid.status, 204);
  EXPECT_EQ(invalid.body, "");
  EXPECT_EQ(invalid.cacheControl, "no-store");
  auto hello = post(s, q, R"({"type":"hello"})");
  EXPECT_EQ(hello.status, 204);
  auto offer = post(s, q, R"({"type":"offer","sdp":"v=0\r\n","facing":"user"})");
  EXPECT_EQ(offer.status, 204);

  auto got = events_.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "celular:sinal");
  EXPECT_EQ(got[0].second, Json({{"type", "hello"}}));
  EXPECT_EQ(got[1].second, Json({{"type", "offer"}, {"sdp", "v=0\r\n"}, {"facing", "user"}}));

  celular().send(R"({"type":"answer","sdp":"nova"})");
  auto r = get(s, q);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, R"([{"type":"answer","sdp":"nova"}])");
}

// One poll empties the queue, and the messages are joined into a JSON array in the order they were
// sent.
TEST_F(CelularTest, SendsBeforeAPollArriveTogetherInOrder) {
  auto s = started();
  celular().send(R"({"n":1})");
  celular().send(R"({"n":2})");
  auto r = get(s, "/sinal?t=" + password(s));
  EXPECT_EQ(r.body, R"([{"n":1},{"n":2}])");
}

TEST_F(CelularTest, AWaitingPollIsAnsweredBySendAndAnEmptyOneAfterTwentySeconds) {
  auto s = started();
  const std::string q = "/sinal?t=" + password(s);
  auto began = std::chrono::steady_clock::now();
  // The poll blocks until it is answered, so it needs a thread of its own while this one sends.
  auto waiting = std::async(std::launch::async, [&] { return get(s, q); });
  // Gives the poll time to reach the server; sent earlier, the message would just be queued and
  // the wake-up would go untested.
  std::this_thread::sleep_for(500ms);
  celular().send(R"({"type":"bye"})");
  auto r = waiting.get();
  EXPECT_EQ(r.body, R"([{"type":"bye"}])");
  // Well below the twenty seconds of an empty poll, so the answer must have come from the send.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

  began = std::chrono::steady_clock::now();
  auto empty = get(s, q);
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  // Half a second of slack below the nominal twenty seconds, and five above it for a slow machine.
  EXPECT_GE(waited, 19500ms);
  EXPECT_LT(waited, 25s);
}

TEST_F(CelularTest, APollWhosePhoneLeftDoesNotSwallowTheAnswer) {
  auto s = started();
  const std::string q = "/sinal?t=" + password(s);
  {
    // A phone that reloads its page: its poll is on its way when the connection goes.
    namespace beast = boost::beast;
    namespace http = beast::http;
    // Built by hand because this client must send its request and leave without reading an answer.
    // The stream is destroyed at the end of the block, which closes the connection.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::empty_body> req{http::verb::get, q, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    std::this_thread::sleep_for(300ms);
  }
  // Time for the server to notice the closed connection before there is something to deliver.
  std::this_thread::sleep_for(500ms);
  celular().send(R"({"type":"answer","sdp":"para o novo"})");
  // Leaves a stale poll the chance to take the message. If it did, the next poll would find
  // nothing and end with "[]".
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(get(s, q).body, R"([{"type":"answer","sdp":"para o novo"}])");
}

TEST_F(CelularTest, ATakenPortMovesTheServerToTheNext) {
  // Must stay alive during the start, since its destruction frees the port.
  HeldPorts held(8443, 8443);
  auto s = started();
  EXPECT_EQ(s.port, 8444);
  EXPECT_NE(s.url.find("https://127.0.0.1:8444/?t="), std::string::npos);
  EXPECT_EQ(get(s, "/?t=" + password(s)).status, 200);
}

TEST_F(CelularTest, FailuresReachThePageAsItsTexts) {
  // Indexes the commands by name; at() then throws if an expected command is missing. The key is
  // copied before the command is moved, as a pair's first member is initialised before its second.
  auto commands = [&](std::shared_ptr<Celular> c) {
    std::map<std::string, Command> table;
    for (auto& command : celularCommands(std::move(c)))
      table.emplace(command.name, std::move(command));
    return table;
  };
  {
    // Takes all ten ports the server may try, 8443 to 8452.
    HeldPorts held(8443, 8452);
    auto table = commands(std::make_shared<Celular>(events_, config_));
    auto r = table.at("celular_start").handler(Request{"celular_start", Json::object(), {}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Não consegui abrir a porta para o celular (8443–8452 ocupadas).");
    // A failed start leaves the server stopped; once a port is free the next call starts it.
    held.acceptors.pop_back();
    auto again = table.at("celular_start").handler(Request{"celular_start", Json::object(), {}, {}});
    ASSERT_TRUE(again.ok()) << again.error();
    // The port released was the last of the range, so the server had to pass nine taken ones to
    // get here.
    EXPECT_EQ(again.json()["port"], 8452);
    // Exactly these four fields are expected, compared in iteration order. Commas must stay inside
    // parentheses here, or the macro would split its arguments at them.
    EXPECT_EQ(std::vector<std::string>({"ip", "port", "qr", "url"}), [&] {
      std::vector<std::string> keys;
      for (auto& [k, v] : again.json().items())
        keys.push_back(k);
      return keys;
    }());
    // Sending succeeds with a null result even though no phone is polling; a missing msg argument
    // is an error.
    auto sent = table.at("celular_send").handler(Request{"celular_send", Json{{"msg", "{}"}}, {}, {}});
    EXPECT_TRUE(sent.ok());
    EXPECT_TRUE(sent.json().is_null());
    EXPECT_FALSE(table.at("celular_send").handler(Request{"celular_send", Json::object(), {}, {}}).ok());
  }
  {
    // A copy, so that the next block starts from the unchanged configuration.
    auto offline = config_;
    offline.probeTarget = "203.0.113.7"; // no route in a namespace with only loopback
    auto table = commands(std::make_shared<Celular>(events_, offline));
    auto r = table.at("celular_start").handler(Request{"celular_start", Json::object(), {}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Não achei o IP deste PC na rede. O Wi-Fi/cabo de rede está conectado?");
  }
  {
    auto blocked = config_;
    writeFile(root_ / "arquivo", "x");
    // The parent is a regular file, so the folder cannot be created, and the system's own message
    // is expected as the error.
    blocked.folder = root_ / "arquivo" / "celular";
    auto table = commands(std::make_shared<Celular>(events_, blocked));
    auto r = table.at("celular_start").handler(Request{"celular_start", Json::object(), {}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
  }
}

TEST_F(CelularTest, AStoredPasswordIsKeptOnlyWhenLongEnough) {
  struct Case {
    std::string stored;
    bool kept;
  };
  // Sixteen characters are the shortest kept and fifteen are replaced. The twenty-character case
  // shows that a stored password need not look like a generated one, with its 24 hex digits.
  for (const auto& c : std::vector<Case>{
           {std::string(15, 'a'), false}, {"abcdefghij0123456789", true}, {"0123456789abcdef", true}}) {
    SCOPED_TRACE(c.stored);
    writeFile(config_.folder / "senha.txt", c.stored);
    // A new server for each case, destroyed at the end of the round, so that the password file is
    // read again and the port is free for the next one.
    Celular fresh(events_, config_);
    auto s = std::get<CelularStart>(fresh.start());
    auto pw = password(s);
    if (c.kept) {
      EXPECT_EQ(pw, c.stored);
    } else {
      EXPECT_TRUE(std::regex_match(pw, std::regex("[0-9a-f]{24}"))) << pw;
      EXPECT_EQ(readFile(config_.folder / "senha.txt"), pw);
    }
    EXPECT_EQ(httpsRequest(s.port, cert(), "GET", "/?t=" + pw).status, 200);
  }
}

TEST_F(CelularTest, TheCertificateIsRenewedWhenTheAddressChanges) {
  // Each call starts a new server on the stored files and destroys it on return, leaving only what
  // is on disk for the next call.
  auto start = [&] {
    Celular fresh(events_, config_);
    return std::get<CelularStart>(fresh.start());
  };
  start();
  std::string first = cert();
  start();
  EXPECT_EQ(cert(), first) << "same address, same certificate";

  writeFile(config_.folder / "ip.txt", "192.168.0.20");
  start();
  std::string second = cert();
  EXPECT_NE(second, first);
  EXPECT_EQ(readFile(config_.folder / "ip.txt"), "127.0.0.1");

  // Without a recorded address the certificate is replaced as well.
  fs::remove(config_.folder / "ip.txt");
  start();
  EXPECT_NE(cert(), second);

  // A damaged stored certificate would break every connection: it is replaced too.
  writeFile(config_.folder / "cert.pem",
            "-----BEGIN CERTIFICATE-----\nquebrado\n-----END CERTIFICATE-----\n");
  // Uses the fixture's server, which stays up for the request below; the one inside the lambda
  // would already be gone.
  auto s = started();
  EXPECT_NE(cert().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(httpsRequest(s.port, cert(), "GET", "/?t=" + password(s)).status, 200);
}

TEST_F(CelularTest, MisbehavingClientsDoNotStopThePhone) {
  config_.limits.maxConnections = 8;
  auto s = started();
  const std::string q = "/sinal?t=" + password(s);
  asio::io_context io;
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), s.port);

  // Garbage instead of a TLS handshake.
  tcp::socket garbage(io);
  garbage.connect(server);
  // The write is synchronous, so the temporary string outlives its use.
  asio::write(garbage, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03\x01\xff\xff")));
  // A client that connects and never says anything.
  std::vector<tcp::socket> silent;
  // More clients than the eight slots. The surplus still connects, because the system completes
  // connections before the server accepts them. With a handshake limit of one second, twenty
  // clients take about three rounds to clear.
  for (int i = 0; i < 20; ++i) {
    silent.emplace_back(io);
    silent.back().connect(server);
  }
  // A body over the limit, announced and sent. The server answers and closes without reading the rest, so the
  // client may see the connection reset before it reads the answer.
  try {
    // The body is 1,048,579 bytes of valid JSON, spaces and then an empty object, so its size is
    // the only reason not to emit it. The status is 204 all the same.
    EXPECT_EQ(post(s, q, std::string((1u << 20) + 1, ' ') + "{}").status, 204);
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(e.code() == asio::error::connection_reset || e.code() == asio::error::broken_pipe ||
                e.code() == asio::ssl::error::stream_truncated)
        << e.what();
  }
  // The message has 33 characters, so with the padding the body is exactly 1,048,576 bytes, the
  // largest accepted. Trailing spaces are valid JSON.
  auto exact = post(s, q, R"({"type":"facing","facing":"user"})" + std::string((1u << 20) - 33, ' '));
  EXPECT_EQ(exact.status, 204);
  // Nesting deeper than any message is refused without parsing.
  post(s, q, std::string(100000, '[') + std::string(100000, ']'));

  // The silent clients hold every connection slot until their handshake time runs out; the phone is answered
  // right after.
  auto began = std::chrono::steady_clock::now();
  celular().send(R"({"type":"answer","sdp":"x"})");
  auto r = get(s, q);
  EXPECT_EQ(r.body, R"([{"type":"answer","sdp":"x"}])");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  auto got = events_.waitFor(1);
  ASSERT_EQ(got.size(), 1u) << "only the message within the limit is emitted";
  EXPECT_EQ(got[0].second, Json({{"type", "facing"}, {"facing", "user"}}));

  // Dropped by the server: reading ends.
  for (auto* sock : {&garbage, &silent.front()}) {
    // Anything the server sent before closing is read and thrown away; the loop ends with the
    // first error, which must be an orderly end of stream and not a reset.
    std::array<char, 512> buf;
    boost::system::error_code ec;
    while (!ec)
      sock->read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  // Never more request threads than the cap, plus the accept thread, whatever came in.
  std::size_t threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  // The directory has one entry per thread: the test's own, the accept thread and at most eight
  // for requests, ten in total.
  EXPECT_LE(threads, 1 + 1 + config_.limits.maxConnections);
}

TEST_F(CelularTest, AFloodIsHeldAtTheCap) {
  config_.limits.maxConnections = 4;
  // Longer than the pause below, so the first clients still hold their slots when the threads are
  // counted.
  config_.limits.handshake = 3s;
  auto s = started();
  asio::io_context io;
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), s.port);
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 50; ++i) {
    flood.emplace_back(io);
    flood.back().connect(server);
  }
  std::this_thread::sleep_for(500ms);
  std::size_t threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  EXPECT_LE(threads, 1 + 1 + 4u);
  // With the bound above this means exactly six threads: the cap is reached and not passed.
  EXPECT_GE(threads, 1 + 1 + 4u);
}

TEST_F(CelularTest, StopEndsWaitingPolls) {
  auto s = started();
  // Stopping may answer the poll or cut its connection, so an exception counts as a valid ending
  // and is turned into a text.
  auto waiting = std::async(std::launch::async, [&] {
    try {
      return get(s, "/sinal?t=" + password(s)).body;
    } catch (const std::exception&) {
      return std::string("fechada");
    }
  });
  std::this_thread::sleep_for(300ms);
  auto began = std::chrono::steady_clock::now();
  celular().stop();
  // Far below the twenty seconds of a poll, so stopping must end the poll and not wait for it to
  // run out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  auto body = waiting.get();
  EXPECT_TRUE(body == "[]" || body == "fechada") << body;
}

// The first name wins over the second, either one is lowercased, and a fixed name stands in when
// both are absent.
TEST(PhoneHostName, FromTheComputerNameInLowerCase) {
  EXPECT_EQ(phoneHostName(std::string("ESTUDIO-2"), std::string("maquina")), "estudio-2");
  EXPECT_EQ(phoneHostName(std::nullopt, std::string("Maquina")), "maquina");
  EXPECT_EQ(phoneHostName(std::nullopt, std::nullopt), "velko");
}

} // namespace
} // namespace vp
