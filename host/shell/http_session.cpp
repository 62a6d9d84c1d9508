/*
 * Accepts loopback connections and answers their HTTP requests one at a time. The Listener starts
 * an HttpSession per accepted socket; from there control circles through doRead(), onRead(),
 * answer(), send() and onWrite() for as long as the connection is kept alive. The pending
 * operation's handler holds the shared pointer that keeps a session alive, so a session ends
 * simply by starting nothing more, and its destructor then gives the admission ticket back. A
 * channel upgrade leaves the circle by moving the socket into a WebSocketSession. open() comes
 * before start(), which supplies the site that the sessions share.
 */
#include "shell/http_session.h"

#include "shell/websocket_session.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>

namespace vp {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// A response to a page that reads slowly (a busy browser) may take this long.
constexpr auto WRITE_TIME = std::chrono::seconds(30);
// The pause before accepting again after a failure.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(50);

constexpr std::string_view BLANK_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><title>Vandrel Pradnel</title>";

http::response<http::string_body> plain(const http::request<http::string_body>& req, http::status status,
                                        std::string_view text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

} // namespace

HttpSession::HttpSession(tcp::socket&& socket, std::shared_ptr<const ServerSite> site)
    : stream_(std::move(socket)), site_(std::move(site)) {}

HttpSession::~HttpSession() {
  site_->admission->release(ticket_);
}

void HttpSession::run() {
  // The callback holds a weak pointer, so admission does not keep a finished session alive.
  // Closing the stream makes the pending read fail, which ends the session through onRead().
  // weak_from_this() needs an owning shared_ptr, so this cannot move into the constructor.
  ticket_ = site_->admission->admit([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->stream_.close();
  });
  doRead();
}

void HttpSession::doRead() {
  // A parser reads a single message, so each request gets a new one. buffer_ stays, as it may
  // already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  parser_->body_limit(64 * 1024);
  stream_.expires_after(Admission::PENDING_TIME);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
}

void HttpSession::onRead(beast::error_code ec, std::size_t) {
  // A closed connection, the time limit and an oversized header or body all end here, without a
  // response.
  if (ec) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  answer(parser_->release());
}

template <class Response> void HttpSession::send(Response&& response) {
  // The write needs the response until it completes, so response_ keeps it; a shared_ptr<void> can
  // hold either body type and still destroys it correctly.
  auto res = std::make_shared<std::decay_t<Response>>(std::forward<Response>(response));
  response_ = res;
  bool keepAlive = res->keep_alive();
  stream_.expires_after(WRITE_TIME);
  http::async_write(stream_, *res,
                    beast::bind_front_handler(&HttpSession::onWrite, shared_from_this(), keepAlive));
}

void HttpSession::onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
  response_.reset();
  if (ec)
    return;
  if (!keepAlive) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  doRead();
}

void HttpSession::answer(http::request<http::string_body>&& req) {
  // A missing field reads as empty text, so a request without Host is refused too, as is an
  // upgrade without Origin below.
  if (req[http::field::host] != site_->host)
    return send(plain(req, http::status::forbidden, "endereço não permitido"));

  std::string_view target = req.target();
  // Without a '?' find() gives npos and the whole target is the path; "/index.html?v=2" gives
  // "/index.html".
  std::string_view path = target.substr(0, target.find('?'));

  if (beast::websocket::is_upgrade(req)) {
    if (path != CHANNEL_PATH || req[http::field::origin] != site_->origin)
      return send(plain(req, http::status::forbidden, "conexão não permitida"));
    stream_.expires_never();
    // The ticket goes back before the new session, which is given the same admission object, takes
    // over. Once release_socket() has run, this session has no connection of its own and must not
    // read or write again.
    site_->admission->release(ticket_);
    std::make_shared<WebSocketSession>(stream_.release_socket(), site_->channel, site_->admission)
        ->run(std::move(req));
    return;
  }

  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return send(plain(req, http::status::method_not_allowed, "método não permitido"));

  std::string_view type;
  // Points either at the local blank page or into site_->files; both outlive the copy made into
  // the response below.
  const std::string* bytes = nullptr;
  std::string blank;
  if (path == "/") {
    http::response<http::empty_body> res{http::status::found, req.version()};
    res.set(http::field::location, "/index.html");
    res.keep_alive(req.keep_alive());
    return send(std::move(res));
  }
  if (path == BLANK_PATH) {
    blank = BLANK_PAGE;
    bytes = &blank;
    type = "text/html; charset=utf-8";
  } else if (const auto* f = site_->files->find(path)) {
    bytes = &f->bytes;
    type = f->contentType;
  } else {
    return send(plain(req, http::status::not_found, "não encontrado"));
  }

  auto headers = [&](auto& res) {
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
  };
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> head{http::status::ok, req.version()};
    headers(head);
    // Set by hand, because HEAD must announce the size that GET would send while the body here is
    // empty.
    head.content_length(bytes->size());
    return send(std::move(head));
  }
  // The body is copied once per response; the largest file (the meeting SDK) is read once per page load.
  http::response<http::string_body> res{http::status::ok, req.version()};
  headers(res);
  res.body() = *bytes;
  res.prepare_payload();
  send(std::move(res));
}

Listener::Listener(boost::asio::io_context& loop) : loop_(loop), acceptor_(loop), retry_(loop) {}

std::optional<std::string> Listener::open(unsigned short port) {
  beast::error_code ec;
  tcp::endpoint at(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(at.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // the message is built.
  if (!ec)
    acceptor_.bind(at, ec);
  if (!ec)
    acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec)
    return "não deu para abrir o servidor local: " + ec.message();
  // Port 0 lets the system choose, so the real number is read back from the socket.
  port_ = acceptor_.local_endpoint(ec).port();
  return std::nullopt;
}

void Listener::start(std::shared_ptr<const ServerSite> site) {
  site_ = std::move(site);
  doAccept();
}

void Listener::doAccept() {
  acceptor_.async_accept(beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
  // stop() aborts the pending accept. The is_open() check also covers an accept that had completed
  // just before the close; its socket is closed as it goes out of scope.
  if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open())
    return;
  if (ec) {
    // Out of descriptors (or another passing failure): give one back and wait before the next try.
    site_->admission->evictOldest();
    retry_.expires_after(ACCEPT_RETRY);
    retry_.async_wait([self = shared_from_this()](beast::error_code waited) {
      // A cancelled wait reports an error, but a timer that expired just before stop() does not,
      // hence the second check.
      if (!waited && self->acceptor_.is_open())
        self->doAccept();
    });
    return;
  }
  // Small messages go out without waiting to be batched, also after an upgrade, since the socket
  // is the same. A failure here is ignored: the connection works without the option.
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<HttpSession>(std::move(socket), site_)->run();
  doAccept();
}

void Listener::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

} // namespace vp
