/*
 * Runs one connection as a chain of asynchronous steps: run accepts the upgrade, then each onRead
 * handles one message before it starts the next read. Until the secret matches, the session holds
 * an admission ticket and runs against a timer; afterwards its messages go to the channel.
 * Outgoing messages pass from send into queue_, which doWrite and onWrite empty. Refusal, failure
 * and closing all end in gone, which leaves the channel at most once. Pending reads and writes
 * hold a shared pointer, so the session outlives them.
 */
#include "shell/websocket_session.h"

#include <boost/asio/post.hpp>

#include <chrono>

namespace vp {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

WebSocketSession::WebSocketSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<Channel> channel,
                                   std::shared_ptr<Admission> admission)
    : ws_(std::move(socket)), channel_(std::move(channel)), admission_(std::move(admission)),
      secretDeadline_(ws_.get_executor()) {}

void WebSocketSession::run(beast::http::request<beast::http::string_body> upgrade) {
  // The admission and timer callbacks hold only a weak pointer, so neither keeps a finished
  // session alive. The session must already be owned by a shared_ptr when run is called.
  std::weak_ptr<WebSocketSession> weak = shared_from_this();
  ticket_ = admission_->admit([weak] {
    if (auto self = weak.lock())
      self->close();
  });
  secretDeadline_.expires_after(Admission::PENDING_TIME);
  secretDeadline_.async_wait([weak](beast::error_code ec) {
    auto self = weak.lock();
    // Cancelling cannot recall a wait that has already expired with its handler queued, so the
    // flag is tested as well as the error code.
    if (!ec && self && !self->authenticated_)
      self->close();
  });
  // The WebSocket stream has its own timeouts, set below; the TCP stream's timer must be off so
  // that the two do not interfere.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts =
      websocket::stream_base::timeout::suggested(beast::role_type::server);
  // The page may be busy for long stretches (a heavy tab, a debugger); only the handshake is bounded.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(Channel::FIRST_MESSAGE_LIMIT);
  ws_.auto_fragment(false);
  ws_.async_accept(upgrade, beast::bind_front_handler(&WebSocketSession::onAccept, shared_from_this()));
}

void WebSocketSession::onAccept(beast::error_code ec) {
  if (ec)
    return gone();
  doRead();
}

void WebSocketSession::doRead() {
  ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
}

void WebSocketSession::onRead(beast::error_code ec, std::size_t) {
  if (ec)
    return gone();
  auto data = buffer_.cdata();
  // A flat_buffer is one contiguous block, so a single view covers the message. The view is valid
  // until the consume call below, and the channel's handlers run before that.
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  auto self = shared_from_this();
  if (!authenticated_) {
    // The first message must be the text {"secret": "..."}; anything else ends the connection.
    auto secret = ws_.got_text() ? wire::secretOf(bytes) : std::nullopt;
    if (!secret || !channel_->secretMatches(*secret)) {
      buffer_.consume(buffer_.size());
      return refuse();
    }
    // Set before join, because send and offerFrame drop whatever they are given while it is false.
    authenticated_ = true;
    admission_->release(ticket_);
    secretDeadline_.cancel();
    ws_.read_message_max(Channel::MESSAGE_LIMIT);
    channel_->join(self);
  } else if (ws_.got_text()) {
    channel_->onText(self, bytes);
  } else {
    channel_->onBinary(self, bytes);
  }
  buffer_.consume(buffer_.size());
  // Handling the message may have closed this session, and then no new read may start.
  if (!closing_)
    doRead();
}

void WebSocketSession::send(Outgoing message) {
  if (closing_ || overflowed_ || !authenticated_)
    return;
  // The limit is 67,108,864 bytes and counts the message now being written. A message that lands
  // exactly on it is still queued; one byte more drops the page.
  if (queuedBytes_ + message.bytes->size() > OUTGOING_LIMIT) {
    // Closed from the loop, not here: the channel may be walking its sessions right now.
    overflowed_ = true;
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close(); });
    return;
  }
  queuedBytes_ += message.bytes->size();
  queue_.push_back(std::move(message));
  // The stream allows one write at a time. If one is running, onWrite picks this message up later.
  if (!writing_)
    doWrite();
}

void WebSocketSession::offerFrame(const MirroredBuffer& buffer) {
  if (closing_ || !authenticated_)
    return;
  deliveries_.offer(buffer, [this](std::shared_ptr<const std::string> group) {
    send({std::move(group), true});
  });
}

void WebSocketSession::doWrite() {
  writing_ = true;
  // The message stays at the front until onWrite, because the write reads its bytes in place;
  // push_back on a deque leaves this reference valid.
  const Outgoing& next = queue_.front();
  ws_.binary(next.binary);
  ws_.async_write(boost::asio::buffer(*next.bytes),
                  beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this()));
}

void WebSocketSession::onWrite(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ec || closing_)
    return gone();
  queuedBytes_ -= queue_.front().bytes->size();
  queue_.pop_front();
  if (!queue_.empty() && !closing_)
    doWrite();
}

void WebSocketSession::refuse() {
  // Set first, so that nothing more is sent or read while the close frame goes out. Unlike close,
  // this path tells the page why, with policy_error.
  closing_ = true;
  ws_.async_close(websocket::close_code::policy_error,
                  [self = shared_from_this()](beast::error_code) { self->gone(); });
}

void WebSocketSession::close() {
  if (closing_)
    return;
  closing_ = true;
  // Errors are ignored because the peer may already be gone. Closing the socket aborts the pending
  // operations, whose handlers then find left_ set in gone.
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
  gone();
}

void WebSocketSession::gone() {
  if (left_)
    return;
  left_ = true;
  closing_ = true;
  admission_->release(ticket_);
  secretDeadline_.cancel();
  // A session that never proved the secret never joined, so it has nothing to leave.
  if (authenticated_)
    channel_->leave(this);
}

} // namespace vp
