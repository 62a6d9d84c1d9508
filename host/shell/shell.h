#pragma once
// The window shell: the local server with the page files and the command channel, the main window, and
// script evaluation in its page. Other modules reach the page only through Events and SharedBuffers.
#include "command.h"
#include "services.h"
#include "shell/browser.h"
#include "shell/channel.h"
#include "shell/dispatcher.h"
#include "shell/http_session.h"
#include "shell/page_files.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vp {

// The runtime script with the channel's address, its secret and the program's version filled in.
std::string composeRuntimeScript(std::string_view source, const std::string& socketAddress,
                                 const std::string& secret, const std::string& version = VP_PRODUCT_VERSION);

class Shell {
public:
  // Workers of the asynchronous commands.
  static constexpr int ASYNC_WORKERS = 4;

  // Makes the per-run secret; fails only when the system's random source fails.
  static std::variant<std::unique_ptr<Shell>, std::string> create(boost::asio::io_context& loop);
  ~Shell();

  Events& events() { return *channel_; }
  SharedBuffers& sharedBuffers() { return *channel_; }
  // Installs the one command table; names given twice are reported on standard error.
  void setCommands(std::vector<Command> commands);

  // Opens the server with these page files on 127.0.0.1 (port 0 takes a free one).
  std::optional<std::string> serve(std::shared_ptr<const PageFiles> files, unsigned short port = 0);
  std::string origin() const;
  std::string socketAddress() const;
  const std::string& secret() const { return channel_->secret(); }
  std::string runtimeScript() const;

  // Opens the main window on the studio page.
  std::optional<std::string> openWindow(WindowOptions options);
  void onWindowClosed(std::function<void()> f) { onWindowClosed_ = std::move(f); }
  // Called instead when the browser ended before the studio page had loaded, with the browser's error output.
  void onWindowFailed(std::function<void(const std::string&)> f) { onWindowFailed_ = std::move(f); }
  // Called each time a page proves the secret on the channel.
  void onPageConnected(std::function<void()> f) { channel_->onJoined(std::move(f)); }
  // Evaluates a script in the main window's page (waits for the page; ignored without a window).
  void evaluate(const std::string& script);

  // Closes the window, the channel and the server; `done` runs on the event loop when the browser has ended.
  void close(std::function<void()> done);

private:
  Shell(boost::asio::io_context& loop, std::string secret);

  boost::asio::io_context& loop_;
  boost::asio::thread_pool workers_;
  Dispatcher dispatcher_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Listener> listener_;
  std::unique_ptr<Browser> browser_;
  std::function<void()> onWindowClosed_;
  std::function<void(const std::string&)> onWindowFailed_;
};

} // namespace vp
