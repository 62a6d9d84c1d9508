#pragma once
// One page connection on the command channel. The first message must carry the secret, within a few seconds;
// until then only a short message is read. Messages to the page are queued and written one at a time, in
// order; frames of shared buffers wait for the page's acknowledgement, so the queue never holds more than one
// per buffer. A page that stops reading while replies and events pile up past OUTGOING_LIMIT is dropped: its
// connection closes, and the page's runtime may open a new one.
#include "shell/admission.h"
#include "shell/channel.h"
#include "shell/mirrored_buffer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>

namespace vp {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
  // What may wait to be written to one page: several of the largest frames with room to spare.
  static constexpr std::size_t OUTGOING_LIMIT = 64u << 20;

  WebSocketSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<Channel> channel,
                   std::shared_ptr<Admission> admission);

  // Completes the upgrade that the HTTP session already checked.
  void run(boost::beast::http::request<boost::beast::http::string_body> upgrade);
  void send(Outgoing message);
  void close();

  // Newest frame wins: at most one frame group per buffer is on its way to this page at any time.
  void offerFrame(const MirroredBuffer& buffer);
  void frameAcknowledged(std::uint32_t buffer) { deliveries_.acknowledged(buffer); }
  void forgetBuffer(std::uint32_t buffer) { deliveries_.forget(buffer); }

private:
  void onAccept(boost::beast::error_code ec);
  void doRead();
  void onRead(boost::beast::error_code ec, std::size_t bytes);
  void doWrite();
  void onWrite(boost::beast::error_code ec, std::size_t bytes);
  void refuse();
  void gone();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Admission> admission_;
  Admission::Ticket ticket_ = 0;
  boost::asio::steady_timer secretDeadline_;
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool overflowed_ = false;
  FrameDeliveries deliveries_;
  bool writing_ = false;
  bool authenticated_ = false;
  bool closing_ = false;
  bool left_ = false;
};

} // namespace vp
