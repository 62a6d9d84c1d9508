/*
 * Ties together the listener, the command channel, the dispatcher and the browser window. create
 * makes the secret and serve opens the port; openWindow comes after serve, because the origin, the
 * socket address and the runtime script are built from the port the listener holds. The script
 * carries the same secret the channel checks, which is how the page can join.
 */
#include "shell/shell.h"

#include <openssl/rand.h>

#include <cstdio>

namespace vp {

namespace {

std::optional<std::string> makeSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return std::nullopt;
  // Each byte becomes two digits, high half first: 0x3f gives "3f", so 32 bytes make a text of 64
  // characters.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

} // namespace

std::string composeRuntimeScript(std::string_view source, const std::string& socketAddress,
                                 const std::string& secret, const std::string& version) {
  constexpr std::string_view TOKEN = "__CASCA_CONFIG__";
  std::string out(source);
  // Only the last occurrence is replaced, and a source without the token comes back unchanged.
  // dump supplies the quotes and escapes, so the token must stand where a script expects a value.
  auto at = out.rfind(TOKEN);
  if (at != std::string::npos)
    out.replace(at, TOKEN.size(),
                Json{{"secret", secret}, {"socket", socketAddress}, {"version", version}}.dump());
  return out;
}

std::variant<std::unique_ptr<Shell>, std::string> Shell::create(boost::asio::io_context& loop) {
  auto secret = makeSecret();
  if (!secret)
    return std::string("não deu para gerar o segredo do canal de comandos");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Shell>(new Shell(loop, std::move(*secret)));
}

// Members are built in the order the class declares them: the dispatcher needs the workers, and
// the channel needs the dispatcher.
Shell::Shell(boost::asio::io_context& loop, std::string secret)
    : loop_(loop), workers_(ASYNC_WORKERS), dispatcher_(loop, workers_),
      channel_(std::make_shared<Channel>(loop, dispatcher_, std::move(secret))),
      listener_(std::make_shared<Listener>(loop)) {}

Shell::~Shell() {
  // Asynchronous commands still running finish before the table they run from goes away.
  workers_.join();
  // The browser's callbacks read onWindowClosed_ and onWindowFailed_, which are declared after
  // browser_ and would otherwise be destroyed before it.
  browser_.reset();
}

void Shell::setCommands(std::vector<Command> commands) {
  for (const auto& name : dispatcher_.setCommands(std::move(commands)))
    std::fprintf(stderr, "comando registrado duas vezes: %s\n", name.c_str());
}

std::optional<std::string> Shell::serve(std::shared_ptr<const PageFiles> files, unsigned short port) {
  // The port must be open before the site is filled in: with port 0 the number in host and origin
  // is known only now. The listener starts last, with a complete site.
  if (auto error = listener_->open(port))
    return error;
  auto site = std::make_shared<ServerSite>();
  site->host = "127.0.0.1:" + std::to_string(listener_->port());
  site->origin = origin();
  site->files = std::move(files);
  site->channel = channel_;
  site->admission = std::make_shared<Admission>();
  listener_->start(std::move(site));
  return std::nullopt;
}

std::string Shell::origin() const {
  return "http://127.0.0.1:" + std::to_string(listener_->port());
}

std::string Shell::socketAddress() const {
  return "ws://127.0.0.1:" + std::to_string(listener_->port()) + std::string(CHANNEL_PATH);
}

std::string Shell::runtimeScript() const {
  return composeRuntimeScript(runtimeScriptSource(), socketAddress(), secret());
}

std::optional<std::string> Shell::openWindow(WindowOptions options) {
  // These four fields are set here whatever the caller put in them; the other options pass through
  // unchanged.
  options.origin = origin();
  options.startPath = std::string(BLANK_PATH);
  options.pagePath = "/index.html";
  options.runtimeScript = runtimeScript();
  browser_ = std::make_unique<Browser>(loop_);
  browser_->onClosed([this] {
    if (onWindowClosed_)
      onWindowClosed_();
  });
  // Without a failure handler, a failure is reported as an ordinary close, so the owner still
  // learns that the window is gone.
  browser_->onFailed([this](const std::string& cause) {
    if (onWindowFailed_)
      onWindowFailed_(cause);
    else if (onWindowClosed_)
      onWindowClosed_();
  });
  return browser_->open(options);
}

void Shell::evaluate(const std::string& script) {
  if (browser_)
    browser_->evaluate(script);
}

void Shell::close(std::function<void()> done) {
  listener_->stop();
  channel_->closeAll();
  // Without a window there is nothing to wait for, and done runs before close returns.
  if (browser_)
    browser_->close(std::move(done));
  else
    done();
}

} // namespace vp
