#include "shell/browser.h"

#include "platform/window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vp {

namespace {

// What is kept of the browser's error output: the end, where the reason it stopped is.
constexpr std::size_t ERROR_TAIL_LIMIT = 8 * 1024;
// How long a browser that ended may still take to close its error output.
constexpr auto ERRORS_GRACE = std::chrono::seconds(2);
// The browser's preferences file is read only up to this size.
constexpr std::uintmax_t PREFERENCES_LIMIT = 16u << 20;

// The studio page is in Portuguese and the browser's own language may not be: without this preference the
// browser offers to translate it in a bubble over the studio. A preferences file that cannot be read as an
// object is left as it is; the browser then keeps its own.
void turnOffTranslation(const std::filesystem::path& profileFolder) {
  std::error_code ec;
  auto file = profileFolder / "Default" / "Preferences";
  Json preferences = Json::object();
  if (std::filesystem::exists(file, ec)) {
    if (std::filesystem::file_size(file, ec) > PREFERENCES_LIMIT || ec)
      return;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    preferences = Json::parse(text.str(), nullptr, false);
    if (!preferences.is_object())
      return;
  }
  Json& translate = preferences["translate"];
  if (!translate.is_object())
    translate = Json::object();
  if (translate.value("enabled", true) == false)
    return;
  translate["enabled"] = false;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << preferences.dump();
}

} // namespace

std::vector<std::string> browserArguments(const WindowOptions& o) {
  std::vector<std::string> args{
      "--remote-debugging-pipe",
      "--user-data-dir=" + o.profileFolder.string(),
      "--app=" + o.origin + o.startPath,
      "--window-size=" + std::to_string(o.width) + "," + std::to_string(o.height),
      "--no-first-run",
      // Marks the browser as driven by a program: without it, a bar about "an unsupported command-line flag"
      // (--no-sandbox as administrator) sits over the studio.
      "--test-type",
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

Browser::Browser(boost::asio::io_context& loop) : loop_(loop), timer_(loop), hintsTimer_(loop) {}

Browser::~Browser() {
  devtools_.reset();
  if (child_)
    child_->terminate(std::chrono::milliseconds(1000));
}

std::optional<std::string> Browser::open(const WindowOptions& options) {
  options_ = options;
  turnOffTranslation(options.profileFolder);
  auto launched = platform::launchPipedChild(loop_, options.program.string(), browserArguments(options));
  if (auto* error = std::get_if<std::string>(&launched))
    return "não deu para abrir o navegador: " + *error;
  child_ = std::move(std::get<std::unique_ptr<platform::PipedChild>>(launched));
  devtools_ = std::make_unique<DevTools>(child_->commands(), child_->replies());
  devtools_->onEvent([this](const std::string& m, const Json& p, const std::string& s) { onEvent(m, p, s); });
  devtools_->onClosed([this] { ended(); });
  devtools_->start();
  readErrors();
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
  } else if (method == "Page.frameNavigated" && navigating_ && session == session_) {
    // The blank start page may still be loading when the studio page is asked for; only the load of the
    // studio page's own document counts, or scripts would land in the page that is being replaced.
    const Json& frame = params.value("frame", Json::object());
    if (!frame.contains("parentId") &&
        frame.value("url", "").rfind(options_.origin + options_.pagePath, 0) == 0)
      committed_ = true;
  } else if (method == "Page.loadEventFired" && committed_ && session == session_) {
    bool first = !loaded_;
    loaded_ = true;
    if (first)
      fitWindow();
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
  // Before the studio page has loaded, only the browser's end counts (a failed start, see ended()).
  if (closedReported_ || (!loaded_ && !ended_ && !closing_))
    return;
  closedReported_ = true;
  if (onClosed_ && !closing_)
    onClosed_();
}

void Browser::ended() {
  ended_ = true;
  if (loaded_ || closing_ || closedReported_)
    return closed();
  // Ended before the studio page was there: a failed start. Its reason is in the error output, which may
  // still be on its way.
  if (errorsEnded_)
    return reportFailure();
  timer_.expires_after(ERRORS_GRACE);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec)
      reportFailure();
  });
}

void Browser::readErrors() {
  child_->errors().readSome([this](std::string_view bytes, bool end) {
    if (end) {
      errorsEnded_ = true;
      if (ended_ && !loaded_ && !closing_ && !closedReported_)
        reportFailure();
      return;
    }
    errorTail_.append(bytes);
    if (errorTail_.size() > ERROR_TAIL_LIMIT)
      errorTail_.erase(0, errorTail_.size() - ERROR_TAIL_LIMIT);
    readErrors();
  });
}

void Browser::reportFailure() {
  if (closedReported_)
    return;
  closedReported_ = true;
  timer_.cancel();
  std::string cause = "o navegador terminou antes de carregar a página";
  if (auto code = child_->wait(std::chrono::milliseconds(500)))
    cause += " (código " + std::to_string(*code) + ")";
  auto last = errorTail_.find_last_not_of(" \t\r\n");
  if (last != std::string::npos)
    cause += ":\n" + errorTail_.substr(0, last + 1);
  if (onFailed_)
    onFailed_(cause);
  else if (onClosed_)
    onClosed_();
}

void Browser::fitWindow() {
  // The browser's window size is its outer size; what is asked for is the page's area. The difference is
  // whatever the browser draws around the page (its own title bar, with some desktops).
  devtools_->send(
      "Runtime.evaluate",
      Json{{"expression", "[innerWidth, innerHeight, outerWidth, outerHeight]"}, {"returnByValue", true}},
      session_, [this](bool ok, const Json& r) {
        const Json& v = r.value("result", Json::object()).value("value", Json());
        if (!ok || !v.is_array() || v.size() != 4 ||
            !std::all_of(v.begin(), v.end(), [](const Json& n) { return n.is_number_integer(); }))
          return;
        int innerWidth = v[0], innerHeight = v[1], frameWidth = v[2].get<int>() - innerWidth,
            frameHeight = v[3].get<int>() - innerHeight;
        if (innerWidth <= 0 || innerHeight <= 0 || frameWidth < 0 || frameHeight < 0 || frameWidth > 400 ||
            frameHeight > 400)
          return;
        if (!options_.headless)
          limitWindowSize(options_.minWidth + frameWidth, options_.minHeight + frameHeight, 20);
        if (innerWidth == options_.width && innerHeight == options_.height)
          return;
        devtools_->send("Browser.getWindowForTarget", Json{{"targetId", targetId_}}, {},
                        [this, frameWidth, frameHeight](bool ok, const Json& w) {
                          if (!ok || !w.contains("windowId"))
                            return;
                          devtools_->send("Browser.setWindowBounds",
                                          Json{{"windowId", w["windowId"]},
                                               {"bounds",
                                                {{"width", options_.width + frameWidth},
                                                 {"height", options_.height + frameHeight}}}});
                        });
      });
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

void Browser::limitWindowSize(int width, int height, int triesLeft) {
  // The window may not be on the screen yet when the page has loaded; it is asked for a few times.
  if (!platform::setWindowMinimumSize(child_->processId(), width, height) || triesLeft == 0 || closing_)
    return;
  hintsTimer_.expires_after(std::chrono::milliseconds(250));
  hintsTimer_.async_wait([this, width, height, triesLeft](boost::system::error_code ec) {
    if (!ec)
      limitWindowSize(width, height, triesLeft - 1);
  });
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
