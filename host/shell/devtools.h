#pragma once
// The DevTools protocol over the browser's pipe: NUL-terminated JSON messages, commands answered by id,
// events delivered as they come. Runs on the event loop's thread.
#include "json.h"
#include "platform/browser_process.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vp {

class DevTools {
public:
  // The command's result, or its error message.
  using Answer = std::function<void(bool ok, const Json& resultOrError)>;
  using EventHandler =
      std::function<void(const std::string& method, const Json& params, const std::string& session)>;

  DevTools(platform::AsyncPipe& commands, platform::AsyncPipe& replies);

  void onEvent(EventHandler f) { onEvent_ = std::move(f); }
  // Called once when the browser's end of the pipe is gone.
  void onClosed(std::function<void()> f) { onClosed_ = std::move(f); }
  void start();
  void send(const std::string& method, Json params, const std::string& session = {}, Answer answer = {});
  bool closed() const { return closed_; }

private:
  void doRead();
  void onMessage(std::string_view text);
  void handle(const Json& message);
  void ended();

  platform::AsyncPipe& commands_;
  platform::AsyncPipe& replies_;
  std::string incoming_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Answer> waiting_;
  EventHandler onEvent_;
  std::function<void()> onClosed_;
  bool closed_ = false;
};

} // namespace vp
