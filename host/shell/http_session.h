#pragma once
// One HTTP connection to the host's server: serves the page files, and hands a checked WebSocket upgrade of
// the command channel over to a WebSocketSession. Requests whose Host is not exactly the server's address
// are refused (no other name may reach the page), and so are upgrades from any other Origin.
#include "shell/admission.h"
#include "shell/channel.h"
#include "shell/page_files.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vp {

struct ServerSite {
  std::string host;   // "127.0.0.1:<port>", the only Host accepted
  std::string origin; // "http://127.0.0.1:<port>", the only Origin accepted for the channel
  std::shared_ptr<const PageFiles> files;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<Admission> admission;
};

// The channel's path, and the blank page the window starts on before the runtime is in place.
inline constexpr std::string_view CHANNEL_PATH = "/casca";
inline constexpr std::string_view BLANK_PATH = "/casca/vazio";

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<const ServerSite> site);
  ~HttpSession();
  void run();

private:
  void doRead();
  void onRead(boost::beast::error_code ec, std::size_t bytes);
  void onWrite(bool keepAlive, boost::beast::error_code ec, std::size_t bytes);
  void answer(boost::beast::http::request<boost::beast::http::string_body>&& request);
  template <class Response> void send(Response&& response);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const ServerSite> site_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<void> response_;
  Admission::Ticket ticket_ = 0;
};

// Accepts connections on the loopback address and starts an HttpSession for each. When accepting fails (no
// descriptor left) it frees the oldest pending connection and tries again a little later, instead of
// spinning.
class Listener : public std::enable_shared_from_this<Listener> {
public:
  explicit Listener(boost::asio::io_context& loop);
  // Binds 127.0.0.1 on the given port (0 takes a free one); the error text on failure.
  std::optional<std::string> open(unsigned short port);
  unsigned short port() const { return port_; }
  void start(std::shared_ptr<const ServerSite> site);
  void stop();

private:
  void doAccept();
  void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::shared_ptr<const ServerSite> site_;
  unsigned short port_ = 0;
};

} // namespace vp
