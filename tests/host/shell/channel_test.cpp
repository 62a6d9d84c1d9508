// The shell's server and command channel, driven by a real WebSocket client over loopback.
#include "app.h"
#include "shell/shell.h"
#include "shell/websocket_session.h"
#include "shell/wire.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <poll.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace vp {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A shell on its own event loop thread, with a few commands of the test's own.
class Host {
public:
  // Builds the host in an order that matters: the shell on the loop, then its commands, then the
  // page files, then serving. The port is read only once serving has begun, and the loop's thread
  // starts last, so nothing here runs alongside a handler.
  Host() {
    // std::get throws when create returned its other alternative, so a shell that could not be
    // made ends the test here and not at some later use of shell_.
    shell_ = std::move(std::get<std::unique_ptr<Shell>>(Shell::create(loop_)));
    // The handlers capture this because they run after the constructor has returned. The buffer
    // commands share buffer_, so a test has to call test_buffer before any of the others that
    // touch it.
    std::vector<Command> commands{
        {"test_echo", CommandThread::Main, [](const Request& r) { return CommandResult::value(r.args); }},
        {"test_bytes", CommandThread::Main,
         [](const Request& r) {
           // A command sent as text has no body and is rejected here, while a binary command with
           // zero bytes after its head does have one and answers with length 0.
           if (!r.body)
             return CommandResult::reject("pedaço precisa vir como bytes");
           return CommandResult::value(Json{{"id", parseXId(r)}, {"length", r.body->size()}});
         }},
        {"test_throw", CommandThread::Main,
         [](const Request&) -> CommandResult { throw std::runtime_error("x"); }},
        {"test_async", CommandThread::Async,
         [this](const Request&) {
           // Asked inside the handler, on whichever thread runs it, and sent back as the value so
           // that the test's own thread can check it.
           bool onLoop = loop_.get_executor().running_in_this_thread();
           // Long enough for an echo sent just after this command to be answered first. With no
           // wait, the order of the two replies would prove nothing.
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           return CommandResult::value(Json{{"onLoop", onLoop}});
         }},
        {"test_emit", CommandThread::Main,
         [this](const Request&) {
           // The events are emitted off the loop's thread, and the join makes sure all 50 have
           // been emitted before the handler returns. Their place relative to the command's own
           // reply is left open.
           std::thread([this] {
             for (int i = 0; i < 50; ++i)
               shell_->events().emit("cursor", Json{{"n", i}});
           }).join();
           return CommandResult::unit();
         }},
        {"test_buffer", CommandThread::Async,
         [this](const Request& r) {
           // One command makes either kind of buffer. By default the host writes and the page
           // receives; with pageWrites true the label and the flow are both switched.
           bool pageWrites = r.args.value("pageWrites", false);
           auto made = shell_->sharedBuffers().create(64, pageWrites ? "vcam" : "tela",
                                                      pageWrites ? BufferFlow::ToHost : BufferFlow::ToPage);
           if (auto* e = std::get_if<std::string>(&made))
             return CommandResult::reject(*e);
           // Stored from a thread other than the loop's, then used by commands that run on the
           // loop. The tests wait for this command's reply before sending the next one, which
           // keeps the two apart.
           buffer_ = std::get<std::shared_ptr<SharedBuffer>>(made);
           return CommandResult::value(buffer_->size());
         }},
        {"test_fill", CommandThread::Main,
         [this](const Request&) {
           // Fills bytes 16 to 63 with 7 and sets byte 0 to 1. Publishing the ranges {16, 48} and
           // {0, 4} then yields 48 sevens followed by 1, 0, 0, 0, since bytes 1 to 3 are still
           // zero.
           std::memset(buffer_->data() + 16, 7, 48);
           buffer_->data()[0] = 1;
           buffer_->publishFrame({16, 48}, {0, 4});
           return CommandResult::unit();
         }},
        {"test_publish", CommandThread::Main,
         [this](const Request& r) {
           // Frames numbered from..to, published from another thread as a capture thread does; each frame's
           // bytes all hold its number.
           int from = r.args.value("from", 1), to = r.args.value("to", 1);
           // The handler waits on the loop's thread until every frame is published, so work that
           // publishing hands to the loop can't run before the handler returns. That is why the
           // tests read the command's reply ahead of the frame.
           std::thread([this, from, to] {
             for (int n = from; n <= to; ++n) {
               // Bytes 4 to 63 are the frame and byte 0 is the header's mark. For n = 40 a page
               // should receive sixty bytes of 0x28, then 0x28, 0, 0, 0.
               std::memset(buffer_->data() + 4, n, 60);
               buffer_->data()[0] = static_cast<std::uint8_t>(n);
               buffer_->publishFrame({4, 60}, {0, 4});
             }
           }).join();
           return CommandResult::unit();
         }},
        {"test_read", CommandThread::Main,
         [this](const Request&) {
           // Bytes 0 and 63 are the two ends of the 64-byte buffer, enough to tell whether the
           // page's bytes reached it.
           return CommandResult::value(Json{buffer_->data()[0], buffer_->data()[63]});
         }},
        {"test_close", CommandThread::Main,
         [this](const Request&) {
           // Publishing straight after the close is deliberate: the test expects the closing
           // notice and the reply, with no frame between or after them.
           buffer_->close();
           buffer_->publishFrame({0, 4}, {});
           return CommandResult::unit();
         }},
    };
    // Set before serve, so that the first connection already finds them.
    shell_->setCommands(std::move(commands));
    auto files = PageFiles::load();
    files_ = std::make_shared<const PageFiles>(std::move(std::get<PageFiles>(files)));
    EXPECT_FALSE(shell_->serve(files_).has_value());
    port_ = static_cast<unsigned short>(std::stoi(shell_->origin().substr(shell_->origin().rfind(':') + 1)));
    thread_ = std::thread([this] {
      // Without the guard, run() would return as soon as the loop had nothing pending, and
      // whatever a test posted later would go unanswered. With it, the loop runs until the
      // destructor stops it.
      auto guard = boost::asio::make_work_guard(loop_);
      loop_.run();
    });
  }
  ~Host() {
    // The close is posted so that it runs on the loop's thread like the handlers, and the loop is
    // stopped only from the callback that close is given. Stopping it earlier could leave the
    // closing work undone.
    boost::asio::post(loop_, [this] { shell_->close([this] { loop_.stop(); }); });
    thread_.join();
    // Released after the join, when no handler can be using them, and by hand, so that both are
    // gone before the other members are destroyed.
    buffer_.reset();
    shell_.reset();
  }
  unsigned short port() const { return port_; }
  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return shell_->origin(); }
  const std::string& secret() const { return shell_->secret(); }
  const PageFiles& files() const { return *files_; }

private:
  // Declared first because the shell is built on it: members are destroyed in reverse order, so
  // the loop outlives everything that refers to it. The hint of 1 says that a single thread runs
  // it.
  boost::asio::io_context loop_{1};
  std::unique_ptr<Shell> shell_;
  std::shared_ptr<const PageFiles> files_;
  std::shared_ptr<SharedBuffer> buffer_;
  unsigned short port_ = 0;
  std::thread thread_;
};

void readTimeout(tcp::socket& s) {
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

Answer get(unsigned short port, const std::string& target, const std::string& host) {
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  readTimeout(s);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  http::write(s, req);
  beast::flat_buffer b;
  http::response_parser<http::string_body> parser;
  // 64 MiB, above the parser's default limit, so that a large page file is not cut short by the
  // client and mistaken for a fault of the host.
  parser.body_limit(64 << 20);
  http::read(s, b, parser);
  auto res = parser.release();
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
}

// A blocking WebSocket client. Its io_context is never run, because each operation completes
// inside the call that makes it. open has to succeed before the other methods are used, and the
// host answers commands only once the secret has been sent as the first text message.
class Client {
public:
  // Opens the channel; the handshake's error (a refusal) when it fails.
  beast::error_code open(unsigned short port, const std::string& host, const std::string& origin) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec)
      return ec;
    readTimeout(ws_.next_layer());
    ws_.read_message_max(256u << 20);
    // Beast sends no Origin header by itself. The decorator adds the one given to the upgrade
    // request, which lets a test claim to be a page from elsewhere.
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
    ws_.handshake(host, "/casca", ec);
    return ec;
  }
  void text(const std::string& s) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(s));
  }
  // Differs from text only in the message type, which the host tells apart: commands with a body,
  // and bytes for a buffer, travel as binary.
  void binary(const std::string& s) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(s));
  }
  // Sends a text message; false when the connection is gone.
  bool tryText(const std::string& s) {
    // The overload taking an error code reports a lost connection as a value, where text and
    // binary would throw.
    beast::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(s), ec);
    return !ec;
  }
  // For closedByHost, which reads the raw socket underneath the WebSocket stream. Messages it
  // drops are lost to read, so use it only when the test is done reading.
  int descriptor() { return ws_.next_layer().native_handle(); }
  // The next message, or nullopt when the connection ended.
  std::optional<std::string> read(bool* wasBinary = nullptr) {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec)
      return std::nullopt;
    // got_binary describes the message just read, so it is asked only after a successful read.
    // When the connection ended, wasBinary keeps its old value.
    if (wasBinary)
      *wasBinary = ws_.got_binary();
    return beast::buffers_to_string(b.data());
  }
  // Gives null when the connection ended and a discarded value when the text is not JSON. Neither
  // equals an expected answer, so the caller's comparison fails without an exception here.
  Json readJson() {
    auto m = read();
    return m ? Json::parse(*m, nullptr, false) : Json();
  }
  // Returns the very next message and does not look for the matching id. Anything already on its
  // way must be read first. The tests also use this as a probe: if the reply comes next, the host
  // sent nothing before it.
  Json call(int id, const std::string& cmd, const Json& args) {
    text(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return readJson();
  }

private:
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

std::string frame(const Json& head, const std::string& body) {
  return wire::binary(head, reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
}

// A frame group as the page receives it: its head and the bytes after it.
struct Group {
  Json head;
  std::string bytes;
};
std::optional<Group> asGroup(const std::optional<std::string>& m) {
  if (!m || m->size() < 4)
    return std::nullopt;
  // The group is a four-byte head length, the head as JSON, then the bytes. With a length of 50,
  // the head occupies bytes 4 to 53 and the frame's bytes begin at 54.
  std::uint32_t headLength;
  std::memcpy(&headLength, m->data(), 4);
  return Group{Json::parse(m->substr(4, headLength), nullptr, false), m->substr(4 + headLength)};
}

// True when the host closes the connection before `until` (what it sent first is read and dropped).
bool closedByHost(int fd, std::chrono::steady_clock::time_point until) {
  char sink[65536];
  for (;;) {
    // Worked out anew on each turn, so the deadline covers the whole wait. A host that keeps
    // sending does not extend it.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A deadline already past becomes a wait of 0 ms, which still makes one immediate check.
    // Callers can therefore pass the present time to ask whether the connection is closed right
    // now.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
      return false;
    // Zero bytes means an orderly close, and an error such as a reset counts as closed too. EAGAIN
    // and EINTR say nothing about the connection, so the loop goes round again.
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      return true;
  }
}

// Each test gets its own host and one page that has presented the secret. The page is declared
// after the host, so it disconnects first, while the loop is still running.
class ChannelTest : public ::testing::Test {
protected:
  Host host;
  Client page;
  void SetUp() override {
    ASSERT_FALSE(page.open(host.port(), host.hostHeader(), host.origin()));
    // The secret gets no reply of its own, so the first message a test reads belongs to whatever
    // it sends next.
    page.text(Json{{"secret", host.secret()}}.dump());
  }
  void expectPageStillServed() { EXPECT_EQ(get(host.port(), "/index.html", host.hostHeader()).status, 200); }
};

// The first argument starting with exactly "--eval=" wins, so "--eval=a" beats a later "--eval=b".
// "--eval=" gives an empty expression, which is not the same as none: a bare "--eval" or another
// letter case gives nullopt.
TEST(CommandLine, ScansTheFirstEvalArgumentAndTheServeOption) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> prova;
    bool servir;
  } cases[] = {
      {{}, std::nullopt, false},
      {{"--eval=1+1"}, "1+1", false},
      {{"--eval="}, "", false},
      {{"x", "--eval=a", "--eval=b"}, "a", false},
      {{"--EVAL=1", "-eval=1", "--eval"}, std::nullopt, false},
      {{"--servir"}, std::nullopt, true},
      {{"--servir=8123", "--eval=2"}, "2", true},
  };
  for (const auto& c : cases) {
    auto o = scanCommandLine(c.args);
    EXPECT_EQ(o.prova, c.prova);
    EXPECT_EQ(o.servir, c.servir);
  }
  EXPECT_EQ(scanCommandLine({"--servir=8123"}).servirPort, 8123);
}

// The expression sits inside an async function, which is what allows "await x". A rejection is
// caught and turned into a JSON string as well, so the final invoke is reached with a result
// either way.
TEST(CommandLine, ProvaScriptWrapsTheExpressionVerbatim) {
  EXPECT_EQ(
      provaScript("await x"),
      "Promise.resolve((async()=>{return (await x)})()).then(r=>JSON.stringify(r)).catch(e=>JSON.stringify("
      "'erro: '+e)).then(json=>window.__CASCA__.invoke('prova_resultado',{json}))");
}

TEST(RuntimeScript, CarriesTheChannelAddressSecretAndVersionOnce) {
  auto s = composeRuntimeScript(runtimeScriptSource(), "ws://127.0.0.1:1/casca", "abc", "9.8.7");
  // Matched as exact text, so compact output and the key order secret, socket, version are part of
  // what is checked.
  EXPECT_NE(s.find(R"({"secret":"abc","socket":"ws://127.0.0.1:1/casca","version":"9.8.7"})"),
            std::string::npos);
  // The placeholder in the script's closing call must have been replaced by the configuration, not
  // left beside it.
  EXPECT_EQ(s.find("})(__CASCA_CONFIG__)"), std::string::npos);
  // The program's own version unless told otherwise.
  EXPECT_NE(composeRuntimeScript(runtimeScriptSource(), "ws://x", "abc").find(R"("version":"0.1.0")"),
            std::string::npos);
}

TEST(PageFiles, AreServedByteForByteWithTheirContentTypes) {
  Host host;
  auto embedded = embeddedPageFiles();
  ASSERT_GE(embedded.size(), 3u); // at least the page, the meeting SDK and the font
  for (const auto& f : embedded) {
    std::string path = f.path;
    // Most paths mirror the page folder; the meeting SDK and the font come from node_modules,
    // under names that differ from the served ones. A source that can't be opened reads as empty,
    // so the comparison fails unless the served file is empty too.
    std::string source = std::string(VP_SOURCE_DIR) + "/page" + path;
    if (path == "/vendor/livekit-client.esm.mjs")
      source = std::string(VP_SOURCE_DIR) + "/node_modules/livekit-client/dist/livekit-client.esm.mjs";
    if (path == "/fonts/Manrope[wght].woff2")
      source = std::string(VP_SOURCE_DIR) +
               "/node_modules/@fontsource-variable/manrope/files/manrope-latin-wght-normal.woff2";
    std::ifstream in(source, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto got = get(host.port(), path, host.hostHeader());
    EXPECT_EQ(got.status, 200) << path;
    // Compares inside EXPECT_TRUE so that a mismatch prints the path, not the full contents of
    // both files.
    EXPECT_TRUE(got.body == expected) << path;
    EXPECT_EQ(got.contentType, contentTypeFor(path)) << path;
  }
  EXPECT_EQ(contentTypeFor("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/js/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/vendor/livekit-client.esm.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/fonts/Manrope[wght].woff2"), "font/woff2");
  EXPECT_EQ(contentTypeFor("/marca/simbolo-principal.svg"), "image/svg+xml");
  EXPECT_EQ(get(host.port(), "/nada.js", host.hostHeader()).status, 404);
  // The client sends this target as written, without resolving the dots, so the host itself has to
  // answer 404.
  EXPECT_EQ(get(host.port(), "/../CMakeLists.txt", host.hostHeader()).status, 404);
}

TEST(PageFiles, ForeignHostHeaderIsRefused) {
  Host host;
  for (std::string h : {"localhost:" + std::to_string(host.port()), std::string("evil.example"),
                        "127.0.0.1:" + std::to_string(host.port() + 1), std::string("")})
    EXPECT_EQ(get(host.port(), "/index.html", h).status, 403) << h;
}

// Each case has one header right and the other wrong: the first three a foreign origin, the last
// two a foreign host. Both checks are therefore needed, and neither can stand in for the other.
TEST(Refusal, ForeignOriginOrHostCannotOpenTheChannel) {
  Host host;
  struct Case {
    std::string host, origin;
  } cases[] = {
      {host.hostHeader(), "http://evil.example"},
      {host.hostHeader(), "null"},
      {host.hostHeader(), "http://localhost:" + std::to_string(host.port())},
      {"localhost:" + std::to_string(host.port()), host.origin()},
      {"evil.example", host.origin()},
  };
  for (const auto& c : cases) {
    Client page;
    EXPECT_TRUE(page.open(host.port(), c.host, c.origin)) << c.host << " " << c.origin;
  }
  // Shows that the failed handshakes were refusals by a host that is still serving, not a host
  // that had gone away.
  EXPECT_EQ(get(host.port(), "/index.html", host.hostHeader()).status, 200);
}

TEST(Refusal, NoSecretOrAWrongOneClosesTheChannel) {
  Host host;
  std::string wrong = host.secret();
  // Changes just the last character, and picks one that surely differs: '0' becomes '1', anything
  // else becomes '0'.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  for (std::string first :
       {Json{{"id", 1}, {"cmd", "test_echo"}, {"args", Json::object()}}.dump(),
        Json{{"secret", wrong}}.dump(), Json{{"secret", host.secret() + "0"}}.dump(),
        Json{{"secret", ""}}.dump(), std::string("{}"), std::string("não é json"), std::string(5000, 'x')}) {
    Client page;
    ASSERT_FALSE(page.open(host.port(), host.hostHeader(), host.origin()));
    page.text(first);
    // A well-formed command follows the bad first message. Had the channel been opened, it would
    // be answered; the ended read shows that it was not.
    page.text(Json{{"id", 2}, {"cmd", "test_echo"}, {"args", Json::object()}}.dump());
    EXPECT_FALSE(page.read().has_value()) << first.substr(0, 40);
  }
  Client binaryFirst;
  ASSERT_FALSE(binaryFirst.open(host.port(), host.hostHeader(), host.origin()));
  // The right secret in the wrong kind of message: it has to arrive as text.
  binaryFirst.binary(Json{{"secret", host.secret()}}.dump());
  EXPECT_FALSE(binaryFirst.read().has_value());
  EXPECT_EQ(get(host.port(), "/index.html", host.hostHeader()).status, 200);
}

TEST_F(ChannelTest, JsonCommandAnswersWithItsValue) {
  auto r = page.call(1, "test_echo", Json{{"b", 2}, {"a", "ç"}});
  EXPECT_EQ(r, (Json{{"id", 1}, {"ok", true}, {"value", Json{{"a", "ç"}, {"b", 2}}}}));
  EXPECT_EQ(r.dump(), R"({"id":1,"ok":true,"value":{"a":"ç","b":2}})");
}

// Names are compared as they stand, with no trimming, case folding or prefix match, and the error
// quotes the name as it was sent. "prova_resultado" is unknown here because this host was given
// only the test commands.
TEST_F(ChannelTest, NamesAreMatchedExactlyAndUnknownOnesRejected) {
  for (std::string name :
       {"Test_echo", "TEST_ECHO", "test_echo ", " test_echo", "test_ech", "", "prova_resultado"}) {
    auto r = page.call(9, name, Json::object());
    EXPECT_EQ(r["ok"], false) << name;
    EXPECT_EQ(r["error"], "comando desconhecido: `" + name + "`");
  }
}

TEST_F(ChannelTest, ThrowingHandlerIsARejection) {
  auto r = page.call(3, "test_throw", Json::object());
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find("test_throw"), std::string::npos);
  // The exception ended the one command only: the loop and the connection still answer the next.
  EXPECT_EQ(page.call(4, "test_echo", 1)["value"], 1);
}

TEST_F(ChannelTest, MalformedMessagesAreAnsweredWithAnErrorAndTheChannelGoesOn) {
  for (std::string m :
       {std::string("não é json"), std::string("[]"), std::string("7"), std::string("{\"id\":1}"),
        std::string("{\"cmd\":\"test_echo\"}"), std::string("{\"id\":1,\"cmd\":5}"),
        std::string("{\"id\":[1],\"cmd\":\"test_echo\"}"), std::string("{\"id\":1,\"cmd\":\"\\ud800\"}")}) {
    page.text(m);
    // Each bad message gets one error answer. A missing answer, or a second one, would shift the
    // reads that follow and show up in the valid call at the end.
    auto r = page.readJson();
    EXPECT_EQ(r["ok"], false) << m;
  }
  std::string badHead = "\x05\x00\x00\x00{nope";
  // "ab" is too short to hold the four-byte length, and ff ff ff 7f announces a head of 2147483647
  // bytes in a message of six. The last two have readable heads that are no command: an array, and
  // an object without cmd.
  for (std::string m : {std::string("ab"), std::string("\xff\xff\xff\x7f{}"), badHead,
                        frame(Json::array({1}), "x"), frame(Json{{"id", 1}}, "x")}) {
    page.binary(m);
    auto r = page.readJson();
    EXPECT_EQ(r["ok"], false);
  }
  EXPECT_EQ(page.call(5, "test_echo", "ok")["value"], "ok");
  expectPageStillServed();
}

// The WebSocket protocol requires text messages to be UTF-8, and 0xff can't occur in it. This is a
// fault of the connection, which is closed, unlike bad JSON, which is answered with an error.
TEST_F(ChannelTest, TextThatIsNotUtf8BreaksTheProtocolAndEndsOnlyThatConnection) {
  page.text("\xff\xfe");
  EXPECT_FALSE(page.read().has_value());
  expectPageStillServed();
}

TEST_F(ChannelTest, OversizedMessageEndsOnlyThatConnection) {
  // One byte over the limit, the smallest message that must end the connection.
  page.binary(std::string(Channel::MESSAGE_LIMIT + 1, 'x'));
  EXPECT_FALSE(page.read().has_value());
  expectPageStillServed();
  Client again;
  ASSERT_FALSE(again.open(host.port(), host.hostHeader(), host.origin()));
  again.text(Json{{"secret", host.secret()}}.dump());
  EXPECT_EQ(again.call(1, "test_echo", 2)["value"], 2);
}

// The header's name matches in any letter case, and its value must be a string of digits with at
// most one leading plus. 4294967295 is the largest that fits 32 bits; 4294967296 gives 0, as do
// malformed, non-string and missing values, so 0 does not tell these apart.
TEST_F(ChannelTest, BinaryCommandCarriesBodyAndLowerCaseHeaders) {
  struct Case {
    Json headers;
    std::uint32_t id;
  } cases[] = {
      {Json{{"x-id", "7"}}, 7},
      {Json{{"X-Id", "+7"}}, 7},
      {Json{{"X-ID", "4294967295"}}, 4294967295u},
      {Json{{"x-id", "4294967296"}}, 0},
      {Json{{"x-id", "-1"}}, 0},
      {Json{{"x-id", "7a"}}, 0},
      {Json{{"x-id", "+"}}, 0},
      {Json{{"x-id", "++7"}}, 0},
      {Json{{"x-id", " 7"}}, 0},
      {Json{{"x-id", ""}}, 0},
      {Json{{"x-id", 7}}, 0},
      {Json::object(), 0},
  };
  int n = 100;
  for (const auto& c : cases) {
    page.binary(
        frame(Json{{"id", n}, {"cmd", "test_bytes"}, {"headers", c.headers}}, std::string(1000, 'a')));
    auto r = page.readJson();
    EXPECT_EQ(r["id"], n++);
    EXPECT_EQ(r["value"]["id"], c.id) << c.headers.dump();
    EXPECT_EQ(r["value"]["length"], 1000);
  }
  // Sent as text, so the handler sees arguments but no body and rejects. The empty binary message
  // below does carry a body, and may also leave out its headers.
  auto r = page.call(1, "test_bytes", Json{{"x", 1}});
  EXPECT_EQ(r["error"], "pedaço precisa vir como bytes");
  page.binary(frame(Json{{"id", 2}, {"cmd", "test_bytes"}}, ""));
  EXPECT_EQ(page.readJson()["value"]["length"], 0);
}

// The slow command is sent first, yet the echo's reply has to arrive first. If the handler held
// the loop for its 300 ms, id 1 would come back before id 2.
TEST_F(ChannelTest, AsyncCommandRunsOffTheLoopWithoutHoldingItUp) {
  page.text(Json{{"id", 1}, {"cmd", "test_async"}, {"args", Json::object()}}.dump());
  page.text(Json{{"id", 2}, {"cmd", "test_echo"}, {"args", 0}}.dump());
  EXPECT_EQ(page.readJson()["id"], 2);
  auto r = page.readJson();
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["value"]["onLoop"], false);
}

TEST_F(ChannelTest, EventsFromAnotherThreadArriveInOrder) {
  page.text(Json{{"id", 1}, {"cmd", "test_emit"}, {"args", Json::object()}}.dump());
  int next = 0;
  // 51 messages: 50 events and the command's reply. The reply may fall anywhere among them, so
  // only the events are counted, and each must carry the next number.
  for (int i = 0; i < 51; ++i) {
    auto m = page.readJson();
    if (m.contains("event")) {
      EXPECT_EQ(m["event"], "cursor");
      EXPECT_EQ(m["payload"]["n"], next++);
    }
  }
  EXPECT_EQ(next, 50);
}

TEST_F(ChannelTest, FrameAndHeaderTravelAsOneGroupThatThePageAcknowledges) {
  page.text(Json{{"id", 1}, {"cmd", "test_buffer"}, {"args", Json::object()}}.dump());
  auto posted = page.readJson();
  // The id is the host's choice, so it is copied from the message itself and everything else is
  // compared whole. That also shows that no pageWrites key is sent for a buffer the host writes.
  EXPECT_EQ(posted,
            (Json{{"additionalData", Json{{"velko", "tela"}}}, {"buffer", posted["buffer"]}, {"size", 64}}));
  auto bufferId = posted["buffer"];
  EXPECT_EQ(page.readJson()["value"], 64);

  // Published on the event loop's thread, the group goes out ahead of the command's reply.
  page.text(Json{{"id", 2}, {"cmd", "test_fill"}, {"args", Json::object()}}.dump());
  bool binary = false;
  auto group = asGroup(page.read(&binary));
  ASSERT_TRUE(group && binary);
  EXPECT_EQ(page.readJson()["id"], 2);
  // The ranges keep the order given to publishFrame, frame first and header second, and the bytes
  // after the head follow that same order.
  EXPECT_EQ(group->head, (Json{{"buffer", bufferId},
                               {"ranges", Json::array({Json::array({16, 48}), Json::array({0, 4})})}}));
  EXPECT_EQ(group->bytes, std::string(48, '\x07') + std::string("\x01\0\0\0", 4));

  // Bytes the page sends into a buffer the host writes are not taken.
  page.binary(frame(Json{{"buffer", bufferId}, {"offset", 0}}, std::string(64, '\x09')));
  // Had the page's 64 bytes been taken, this would read [9, 9]. It still reads what test_fill
  // wrote, 1 at the front and 7 at the end.
  EXPECT_EQ(page.call(3, "test_read", Json::object())["value"], Json::array({1, 7}));

  // Acknowledged first, so that no frame is in flight. The silence after the close then comes from
  // the close itself and not from a frame waiting its turn.
  page.text(Json{{"ack", bufferId}}.dump());
  page.text(Json{{"id", 4}, {"cmd", "test_close"}, {"args", Json::object()}}.dump());
  EXPECT_EQ(page.readJson(), (Json{{"buffer", bufferId}, {"closed", true}}));
  EXPECT_EQ(page.readJson()["id"], 4); // nothing published after the close
}

// Makes the host's buffer: its post comes first, then the command's answer.
void makeBuffer(Client& page) {
  page.text(Json{{"id", 1}, {"cmd", "test_buffer"}, {"args", Json::object()}}.dump());
  EXPECT_TRUE(page.readJson().contains("size"));
  EXPECT_EQ(page.readJson()["id"], 1);
}

TEST_F(ChannelTest, NewestFrameWinsWithAtMostOneInFlight) {
  makeBuffer(page);
  page.text(Json{{"id", 2}, {"cmd", "test_publish"}, {"args", Json{{"from", 1}, {"to", 1}}}}.dump());
  // The reply comes before the frame here, the reverse of test_fill, because test_publish
  // publishes from another thread while its handler keeps the loop busy.
  EXPECT_EQ(page.readJson()["id"], 2);
  auto first = asGroup(page.read());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes[0], 1);
  auto bufferId = first->head["buffer"];

  // Unacknowledged: later frames wait, replacing each other, and nothing else of the buffer is sent.
  EXPECT_EQ(page.call(3, "test_publish", Json{{"from", 2}, {"to", 40}})["id"], 3);
  // A second round trip after the 39 later frames: the echo being the next message shows that none
  // of them was sent in the meantime.
  EXPECT_EQ(page.call(4, "test_echo", "x")["value"], "x");

  page.text(Json{{"ack", bufferId}}.dump());
  auto newest = asGroup(page.read());
  ASSERT_TRUE(newest);
  // 0x28 is 40, the last frame published, so frames 2 to 39 were dropped. The final four bytes are
  // the header with the same number.
  EXPECT_EQ(newest->bytes, std::string(60, '\x28') + std::string("\x28\0\0\0", 4));
  // The page has the newest: acknowledging it sends nothing more.
  page.text(Json{{"ack", bufferId}}.dump());
  EXPECT_EQ(page.call(5, "test_echo", "y")["value"], "y");

  // Acknowledgements of unknown buffers or of nothing are ignored.
  page.text(Json{{"ack", 999}}.dump());
  // An unknown id, an id of the wrong type and a repeated acknowledgement each get no answer, so
  // the echo below must be the next message.
  page.text(Json{{"ack", "x"}}.dump());
  page.text(Json{{"ack", bufferId}}.dump());
  EXPECT_EQ(page.call(6, "test_echo", "z")["value"], "z");
}

TEST_F(ChannelTest, APageThatDoesNotReadHoldsUpOnlyItself) {
  Client other;
  ASSERT_FALSE(other.open(host.port(), host.hostHeader(), host.origin()));
  other.text(Json{{"secret", host.secret()}}.dump());
  EXPECT_EQ(other.call(1, "test_echo", 0)["value"], 0);
  makeBuffer(page);
  // The buffer is announced to each open channel, not only to the page whose command made it, so
  // this message has to be read here as well.
  EXPECT_TRUE(other.readJson().contains("size"));
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(page.call(10 + n, "test_publish", Json{{"from", n}, {"to", n}})["id"], 10 + n);
    auto g = asGroup(page.read());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->bytes[0], n);
    page.text(Json{{"ack", g->head["buffer"]}}.dump());
  }
  // The other page never acknowledged: it was sent the first frame only, then the newest once it asks.
  auto g = asGroup(other.read());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytes[0], 1);
  // The echo is the next message, which shows that frames 2 to 5 were held back while frame 1 was
  // unacknowledged.
  EXPECT_EQ(other.call(2, "test_echo", 0)["value"], 0);
  other.text(Json{{"ack", g->head["buffer"]}}.dump());
  g = asGroup(other.read());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytes[0], 5);
}

TEST_F(ChannelTest, PageWrittenBufferTakesThePageBytesBeforeTheNextCommand) {
  page.text(Json{{"id", 1}, {"cmd", "test_buffer"}, {"args", Json{{"pageWrites", true}}}}.dump());
  auto posted = page.readJson();
  EXPECT_EQ(posted["pageWrites"], true);
  EXPECT_EQ(posted["additionalData"], (Json{{"velko", "vcam"}}));
  auto bufferId = posted["buffer"];
  EXPECT_EQ(page.readJson()["value"], 64);

  std::string bytes(64, '\x09');
  page.binary(frame(Json{{"buffer", bufferId}, {"offset", 0}}, bytes));
  // 60 + 8 = 68 passes the end of the 64-byte buffer, and the write is dropped whole. Were it cut
  // to fit, byte 63 would read 'x' and not 9.
  page.binary(
      frame(Json{{"buffer", bufferId}, {"offset", 60}}, std::string(8, 'x'))); // past the end: ignored
  page.binary(frame(Json{{"buffer", 999}}, "x"));                              // unknown: ignored
  page.binary(frame(Json{{"buffer", -1}}, "x"));                               // malformed: ignored
  // Messages are handled in the order sent, so the read sees the bytes already in place. It also
  // shows that the ignored writes are not answered, since its reply is the next message.
  EXPECT_EQ(page.call(3, "test_read", Json::object())["value"], Json::array({9, 9}));
}

TEST_F(ChannelTest, IdleConnectionsNeverLockThePageOutAndCloseWithinSeconds) {
  // Connections that never send a request, and channel connections that never send the secret.
  boost::asio::io_context ioc;
  std::vector<tcp::socket> silentTcp;
  std::vector<std::unique_ptr<Client>> silentChannels;
  // 300 connections in all, half silent before any HTTP request and half silent after the
  // handshake, the two stages at which a connection can stall.
  for (int i = 0; i < 150; ++i) {
    silentTcp.emplace_back(ioc);
    silentTcp.back().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host.port()));
    silentChannels.push_back(std::make_unique<Client>());
    ASSERT_FALSE(silentChannels.back()->open(host.port(), host.hostHeader(), host.origin())) << i;
  }
  // Taken after the last connection is open, so the deadline below gives each of them at least its
  // full time.
  auto opened = std::chrono::steady_clock::now();

  EXPECT_EQ(page.call(1, "test_echo", "ainda aqui")["value"], "ainda aqui");
  // Stands for a page reloading while the idle connections are still held: it must be admitted and
  // answered despite them.
  Client reloaded;
  ASSERT_FALSE(reloaded.open(host.port(), host.hostHeader(), host.origin()));
  reloaded.text(Json{{"secret", host.secret()}}.dump());
  EXPECT_EQ(reloaded.call(1, "test_echo", 2)["value"], 2);
  expectPageStillServed();

  // A few seconds to speak, then the host lets go of each of them.
  auto until = opened + Admission::PENDING_TIME + std::chrono::seconds(5);
  // All the checks share one deadline, so together they wait no longer than that. Once it has
  // passed, each remaining connection gets one immediate look.
  int stillOpen = 0;
  for (auto& s : silentTcp)
    stillOpen += closedByHost(s.native_handle(), until) ? 0 : 1;
  for (auto& c : silentChannels)
    stillOpen += closedByHost(c->descriptor(), until) ? 0 : 1;
  EXPECT_EQ(stillOpen, 0);
  // The pages that proved the secret stay, however long they say nothing.
  EXPECT_EQ(page.call(2, "test_echo", 3)["value"], 3);
  EXPECT_EQ(reloaded.call(2, "test_echo", 4)["value"], 4);
}

TEST_F(ChannelTest, APageThatStopsReadingIsDroppedOnceItsRepliesPassTheLimit) {
  constexpr int CALLS = 100;
  std::string big(1u << 20, 'x');
  // Guards the test's own premise: 100 replies of about 1 MiB must exceed the limit, or there
  // would be no reason for a drop.
  ASSERT_GT(CALLS * big.size(), WebSocketSession::OUTGOING_LIMIT);
  // The page asks and asks, and reads nothing until it is done asking.
  for (int i = 0; i < CALLS; ++i)
    if (!page.tryText(Json{{"id", i}, {"cmd", "test_echo"}, {"args", Json{{"s", big}}}}.dump()))
      break;
  // Reads what the host had sent before letting go. Fewer than 100 answers means that the rest
  // were given up with the connection.
  int answered = 0;
  while (page.read())
    ++answered;
  EXPECT_LT(answered, CALLS);
  // Either sign will do: the socket shows the close at once, or one more write fails.
  EXPECT_TRUE(closedByHost(page.descriptor(), std::chrono::steady_clock::now()) ||
              !page.tryText(Json{{"id", 1}, {"cmd", "test_echo"}, {"args", 1}}.dump()));

  Client other;
  ASSERT_FALSE(other.open(host.port(), host.hostHeader(), host.origin()));
  other.text(Json{{"secret", host.secret()}}.dump());
  EXPECT_EQ(other.call(1, "test_echo", 5)["value"], 5);
}

} // namespace
} // namespace vp
