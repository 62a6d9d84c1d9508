#pragma once
// The main window: a Chromium process in app mode on the host's blank page, driven over the DevTools pipe.
// Once attached to its page it grants the media and clipboard permissions to the host's origin, injects the
// runtime script so that it runs before any page script, and navigates to the studio page.
#include "shell/devtools.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vp {

struct WindowOptions {
  std::filesystem::path program;
  std::filesystem::path profileFolder;
  bool headless = false;
  bool noSandbox = false;
  std::string origin;        // "http://127.0.0.1:<port>"
  std::string startPath;     // the blank page the window opens on
  std::string pagePath;      // "/index.html"
  std::string runtimeScript; // injected before any page script
  std::vector<std::string> extraArguments;
  int width = 1440, height = 900;       // the page's area in the window, not the window's outer size
  int minWidth = 1100, minHeight = 680; // the smallest page area a person can make by resizing
};

// The browser's command line for these options.
std::vector<std::string> browserArguments(const WindowOptions& options);

class Browser {
public:
  explicit Browser(boost::asio::io_context& loop);
  ~Browser();

  // Starts the browser; the error text when it cannot be started.
  std::optional<std::string> open(const WindowOptions& options);
  // Called once when the window is gone: the browser ended or its page closed.
  void onClosed(std::function<void()> f) { onClosed_ = std::move(f); }
  // Called instead of onClosed when the browser ended before the studio page had loaded, with the cause:
  // the browser's own error output.
  void onFailed(std::function<void(const std::string& cause)> f) { onFailed_ = std::move(f); }
  // Called once when the studio page has been asked to load (the runtime is in place).
  void onNavigated(std::function<void()> f) { onNavigated_ = std::move(f); }
  // Evaluates a script in the page; before the page is there it waits for it. Failures are ignored.
  void evaluate(const std::string& script);
  // Closes the browser and calls `done` when its process has ended.
  void close(std::function<void()> done);

private:
  void onEvent(const std::string& method, const Json& params, const std::string& session);
  void attach(const std::string& targetId);
  void closed();
  void ended();
  void readErrors();
  void reportFailure();
  void fitWindow();
  void limitWindowSize(int width, int height, int triesLeft);
  void runWaitingScripts();
  void waitForExit(int triesLeft, std::function<void()> done);

  boost::asio::io_context& loop_;
  WindowOptions options_;
  std::unique_ptr<platform::PipedChild> child_;
  std::unique_ptr<DevTools> devtools_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer hintsTimer_;
  std::string targetId_;
  std::string session_;
  bool navigating_ = false; // the studio page was asked for
  bool navigated_ = false;  // ... and its navigation was accepted
  bool committed_ = false;  // ... and its document replaced the blank page
  bool loaded_ = false;     // ... and that document finished loading
  bool ended_ = false;      // the browser's end of the pipe is gone
  bool errorsEnded_ = false;
  bool failureReported_ = false;
  // The end of the browser's error output, kept for a start-up that fails.
  std::string errorTail_;
  bool closedReported_ = false;
  bool closing_ = false;
  // Scripts held until the studio page has loaded: evaluated earlier, they could land in the blank start
  // page or in a context that is being replaced, and be lost without a word.
  std::vector<std::string> waitingScripts_;
  std::function<void()> onClosed_;
  std::function<void(const std::string&)> onFailed_;
  std::function<void()> onNavigated_;
};

} // namespace vp
