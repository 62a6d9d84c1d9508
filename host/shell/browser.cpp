#include "shell/browser.h"

#include <chrono>
#include <cstdio>

namespace vp {

std::vector<std::string> browserArguments(const WindowOptions& o) {
  std::vector<std::string> args{
      "--remote-debugging-pipe",
      "--user-data-dir=" + o.profileFolder.string(),
      "--app=" + o.origin + o.startPath,
      "--window-size=1440,900",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--password-store=basic",
  };
  if (o.headless) {
    args.push_back("--headless=new");
    args.push_back("--disable-gpu");
  }
  if (o.noSandbox)
    args.push_back("--no-sandbox");
  args.insert(args.end(), o.extraArguments.begin(), o.extraArguments.end());
  return args;
}

Browser::Browser(boost::asio::io_context& loop) : loop_(loop), timer_(loop) {}

Browser::~Browser() {
  devtools_.reset();
  if (child_)
    child_->terminate(std::chrono::milliseconds(1000));
}

std::optional<std::string> Browser::open(const WindowOptions& options) {
  options_ = options;
  auto launched = platform::launchPipedChild(loop_, options.program.string(), browserArguments(options));
  if (auto* error = std::get_if<std::string>(&launched))
    return "não deu para abrir o navegador: " + *error;
  child_ = std::move(std::get<std::unique_ptr<platform::PipedChild>>(launched));
  devtools_ = std::make_unique<DevTools>(child_->commands(), child_->replies());
  devtools_->onEvent([this](const std::string& m, const Json& p, const std::string& s) { onEvent(m, p, s); });
  devtools_->onClosed([this] { closed(); });
  devtools_->start();
  // Existing and new targets are announced as events; the first page is the window's.
  devtools_->send("Target.setDiscoverTargets", Json{{"discover", true}});
  return std::nullopt;
}

void Browser::onEvent(const std::string& method, const Json& params, const std::string& session) {
  if (method == "Target.targetCreated") {
    const Json& info = params.value("targetInfo", Json::object());
    if (targetId_.empty() && info.value("type", "") == "page")
      attach(info.value("targetId", ""));
  } else if (method == "Target.targetDestroyed") {
    if (!targetId_.empty() && params.value("targetId", "") == targetId_)
      closed();
  } else if (method == "Target.detachedFromTarget") {
    if (!session_.empty() && params.value("sessionId", "") == session_)
      closed();
  } else if (method == "Inspector.detached" && session == session_) {
    closed();
  } else if (method == "Page.loadEventFired" && navigating_ && session == session_) {
    loaded_ = true;
    runWaitingScripts();
  } else if (method == "Page.javascriptDialogOpening" && options_.headless && session == session_) {
    // Nobody can answer a dialog without a display; it is accepted so that the page goes on.
    devtools_->send("Page.handleJavaScriptDialog", Json{{"accept", true}}, session_);
  }
}

void Browser::attach(const std::string& targetId) {
  targetId_ = targetId;
  devtools_->send(
      "Target.attachToTarget", Json{{"targetId", targetId}, {"flatten", true}}, {},
      [this](bool ok, const Json& r) {
        if (!ok || !r.contains("sessionId")) {
          std::fprintf(stderr, "não deu para controlar a janela: %s\n", r.dump().c_str());
          return;
        }
        session_ = r.value("sessionId", "");
        // The page's origin gets what a WebView2 host grants: camera, microphone and clipboard.
        devtools_->send("Browser.grantPermissions",
                        Json{{"origin", options_.origin},
                             {"permissions", Json::array({"videoCapture", "audioCapture",
                                                          "clipboardReadWrite", "clipboardSanitizedWrite"})}},
                        {}, [](bool ok, const Json& e) {
                          if (!ok)
                            std::fprintf(stderr, "permissões da página: %s\n", e.dump().c_str());
                        });
        devtools_->send("Page.enable", Json::object(), session_);
        devtools_->send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", options_.runtimeScript}},
                        session_);
        navigating_ = true;
        devtools_->send("Page.navigate", Json{{"url", options_.origin + options_.pagePath}}, session_,
                        [this](bool ok, const Json& e) {
                          if (!ok) {
                            std::fprintf(stderr, "não deu para abrir a página: %s\n", e.dump().c_str());
                            return;
                          }
                          navigated_ = true;
                          if (onNavigated_)
                            onNavigated_();
                          runWaitingScripts();
                        });
      });
}

void Browser::evaluate(const std::string& script) {
  if (!devtools_ || devtools_->closed())
    return;
  if (!navigated_ || !loaded_) {
    waitingScripts_.push_back(script);
    return;
  }
  devtools_->send("Runtime.evaluate", Json{{"expression", script}}, session_);
}

void Browser::runWaitingScripts() {
  if (navigated_ && loaded_)
    for (auto& s : std::exchange(waitingScripts_, {}))
      evaluate(s);
}

void Browser::closed() {
  if (closedReported_)
    return;
  closedReported_ = true;
  if (onClosed_ && !closing_)
    onClosed_();
}

void Browser::close(std::function<void()> done) {
  closing_ = true;
  if (!child_) {
    done();
    return;
  }
  if (devtools_ && !devtools_->closed())
    devtools_->send("Browser.close", Json::object());
  waitForExit(150, std::move(done));
}

void Browser::waitForExit(int triesLeft, std::function<void()> done) {
  if (child_->wait(std::chrono::milliseconds(0)) || triesLeft == 0) {
    child_->terminate(std::chrono::milliseconds(1000));
    done();
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(20));
  timer_.async_wait([this, triesLeft, done = std::move(done)](boost::system::error_code) mutable {
    waitForExit(triesLeft - 1, std::move(done));
  });
}

} // namespace vp
