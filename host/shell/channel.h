#pragma once
// The command channel's shared state: the page sessions that proved the secret, the routing of their
// messages to the dispatcher and the buffers, the events, and the mirrored shared buffers. Everything except
// emit(), frameReady(), closeBuffer() and create() runs on the event loop's thread.
#include "services.h"
#include "shell/dispatcher.h"
#include "shell/wire.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

class WebSocketSession;
class MirroredBuffer;

// One message to the page, shared by every session it goes to.
struct Outgoing {
  std::shared_ptr<const std::string> bytes;
  bool binary = false;
};

class Channel final : public Events, public SharedBuffers, public std::enable_shared_from_this<Channel> {
public:
  // Messages the page may send once it proved the secret (a camera frame of 4K in 24-bit colour fits).
  static constexpr std::size_t MESSAGE_LIMIT = 64u << 20;
  // Before that, only the short secret message is read.
  static constexpr std::size_t FIRST_MESSAGE_LIMIT = 4096;

  Channel(boost::asio::io_context& loop, Dispatcher& dispatcher, std::string secret);

  const std::string& secret() const { return secret_; }
  // Constant-time comparison, so the secret cannot be guessed byte by byte from timing.
  bool secretMatches(std::string_view given) const;

  void emit(const std::string& name, Json payload) override;
  std::variant<std::shared_ptr<SharedBuffer>, std::string> create(std::size_t size, const std::string& tag,
                                                                  BufferFlow flow) override;
  bool mirrored() const override { return true; }

  void join(const std::shared_ptr<WebSocketSession>& session);
  void leave(const WebSocketSession* session);
  void onText(const std::shared_ptr<WebSocketSession>& session, std::string_view text);
  void onBinary(const std::shared_ptr<WebSocketSession>& session, std::string_view bytes);
  // Called each time a page session has proved the secret.
  void onJoined(std::function<void()> f) { onJoined_ = std::move(f); }
  std::size_t sessionCount() const { return sessions_.size(); }
  void closeAll();

  // For the buffers; callable from any thread. A new frame group is offered to every page session.
  void frameReady(std::uint32_t buffer);
  void closeBuffer(std::uint32_t buffer);

private:
  void broadcast(Outgoing message);
  void onLoop(std::function<void()> work);
  void reply(const std::weak_ptr<WebSocketSession>& session, const Json& id, CommandResult result);
  void call(const std::shared_ptr<WebSocketSession>& session, wire::Call call);
  void route(const std::shared_ptr<WebSocketSession>& session, wire::FromPage message);
  std::variant<std::shared_ptr<SharedBuffer>, std::string> createHere(std::size_t size, const std::string& tag,
                                                                      BufferFlow flow);

  boost::asio::io_context& loop_;
  Dispatcher& dispatcher_;
  const std::string secret_;
  std::vector<std::shared_ptr<WebSocketSession>> sessions_;
  std::map<std::uint32_t, std::weak_ptr<MirroredBuffer>> buffers_;
  std::uint32_t nextBuffer_ = 1;
  std::function<void()> onJoined_;
};

} // namespace vp
