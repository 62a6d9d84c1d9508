/*
 * Serves HTTPS by giving each accepted client its own event loop and thread. The accept thread
 * waits for a free place, accepts a socket bound to a new loop and hands both to a connection,
 * which repeats read, handler and write until an error, a limit or the end of keep-alive. The
 * ending thread puts its id on a list, and the accept thread joins it before a later accept. The
 * shared counters and maps are guarded by one mutex, which is never held during a join, since an
 * ending thread needs it to sign off.
 */
#include "celular_server.h"

#include "platform/thread.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vp {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t HEADER_LIMIT = 8 * 1024;
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

// One client connection on its own thread and event loop: handshake, then request after request for as long
// as the client keeps the connection and its limits.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(tcp::socket socket, ssl::context& tls, const PhoneServer::Handler& handler,
             const PhoneServerLimits& limits)
      : stream_(std::move(socket), tls), handler_(handler), limits_(limits) {}

  void run() {
    // The deadline belongs to the TCP layer under TLS; when it passes, the pending operation fails
    // and its callback closes the connection.
    beast::get_lowest_layer(stream_).expires_after(limits_.handshake);
    stream_.async_handshake(ssl::stream_base::server,
                            beast::bind_front_handler(&Connection::onHandshake, shared_from_this()));
  }

  // Ends the connection without the TLS goodbye, which a client that stopped reading would never take.
  void close() {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

private:
  void onHandshake(beast::error_code ec) {
    if (ec)
      return close();
    doRead();
  }

  void doRead() {
    // A parser handles one message only, so every request gets a new one. The limits must be set
    // before reading starts.
    parser_.emplace();
    parser_->header_limit(HEADER_LIMIT);
    parser_->body_limit(limits_.maxBody);
    beast::get_lowest_layer(stream_).expires_after(limits_.request);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Connection::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    PhoneRequest request;
    // An oversized body still reaches the handler, which can answer it properly, but only if the
    // header was parsed, since method and target come from there.
    if (ec == http::error::body_limit && parser_->is_header_done())
      request.bodyTooLarge = true;
    else if (ec)
      return close();
    auto& message = parser_->get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    if (!request.bodyTooLarge)
      request.body = std::move(message.body());
    // The rest of an oversized body was never read, so the connection cannot carry another request.
    request.clientGone = [this] { return clientGone(); };
    keepAlive_ = !request.bodyTooLarge && message.keep_alive();
    unsigned version = message.version();
    // `message` refers into the parser, so whatever is needed later, such as version and
    // keep-alive, has been copied out by now.
    parser_.reset();

    // No deadline covers the handler's own time, so a long wait does not use up the client's time;
    // the response limit starts once the answer is built.
    beast::get_lowest_layer(stream_).expires_never();
    try {
      PhoneReply reply = handler_(request);
      response_.emplace(static_cast<http::status>(reply.status), version);
      response_->set(http::field::cache_control, "no-store");
      if (!reply.contentType.empty())
        response_->set(http::field::content_type, reply.contentType);
      response_->body() = std::move(reply.body);
      response_->keep_alive(keepAlive_);
      // Sets the length header from the body, so it must come after the body is assigned.
      response_->prepare_payload();
    } catch (const std::exception&) {
      return close();
    }
    beast::get_lowest_layer(stream_).expires_after(limits_.response);
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&Connection::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    response_.reset();
    if (ec || !keepAlive_)
      return close();
    doRead();
  }

  // A client waiting for its answer sends nothing, so anything readable (its goodbye, the end of the stream
  // or an error) means it has gone. Only called on this connection's thread while no operation is pending.
  bool clientGone() {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    beast::error_code ec;
    // Non-blocking for this one look, so that a silent client gives would_block at once instead of
    // holding the thread.
    socket.non_blocking(true, ec);
    char byte;
    // Peeking leaves the byte in the socket for the TLS layer. A byte received leaves ec clear,
    // which also counts as gone.
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    beast::error_code restored;
    socket.non_blocking(false, restored);
    return ec != asio::error::would_block;
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  // Handler and limits are references into the server's State, which must outlive the connection;
  // State::stop joins the connection threads for that reason.
  const PhoneServer::Handler& handler_;
  const PhoneServerLimits& limits_;
  // Kept from one request to the next, because a read may already have taken in the first bytes of
  // the following request.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // A member rather than a local, because the asynchronous write uses it until onWrite runs.
  std::optional<http::response<http::string_body>> response_;
  bool keepAlive_ = false;
};

} // namespace

struct PhoneServer::State {
  State(Handler h, PhoneServerLimits l) : handler(std::move(h)), limits(l) {}

  asio::io_context acceptLoop{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{acceptLoop};
  asio::steady_timer retry{acceptLoop};
  Handler handler;
  PhoneServerLimits limits;
  unsigned short port = 0;
  std::thread acceptThread;

  struct Slot {
    // Held here so that stop() can end the loop from another thread.
    std::shared_ptr<asio::io_context> loop;
    std::thread thread;
  };
  std::mutex lock;
  std::condition_variable slotFree;
  bool stopping = false;
  // Connections still being served. The map can hold more, since ended ones stay in it until their
  // thread is joined.
  std::size_t active = 0;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, Slot> connections;
  std::vector<std::uint64_t> finished;

  void doAccept() {
    reap();
    {
      std::unique_lock guard(lock);
      // While all places are taken no accept is pending, so new clients stay in the system's
      // queue. stop() also wakes this wait.
      slotFree.wait(guard, [this] { return stopping || active < limits.maxConnections; });
      if (stopping)
        return;
    }
    auto loop = std::make_shared<asio::io_context>(1);
    // The socket is created on the connection's own loop, so its later operations run on that
    // connection's thread, not on the accept thread.
    acceptor.async_accept(*loop, [this, loop](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted)
        return;
      if (ec) {
        // Out of descriptors or a client gone before it was taken: try again shortly, not in a tight loop.
        retry.expires_after(ACCEPT_RETRY);
        retry.async_wait([this](beast::error_code waited) {
          if (!waited)
            doAccept();
        });
        return;
      }
      serve(loop, std::move(socket));
      doAccept();
    });
  }

  void serve(std::shared_ptr<asio::io_context> loop, tcp::socket socket) {
    std::uint64_t id;
    {
      std::lock_guard guard(lock);
      id = nextId++;
      ++active;
      // The entry is made before the thread starts, so an id in `finished` has a slot to be found,
      // however quickly the connection ends.
      connections[id].loop = loop;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), tls, handler, limits);
    try {
      std::thread thread([this, id, loop, connection]() mutable {
        platform::nameThisThread("celular-pedido");
        connection->run();
        // Returns when the connection has no operation left or stop() has stopped the loop; the
        // close that follows covers the second case.
        loop->run();
        connection->close();
        connection.reset();
        std::lock_guard guard(lock);
        --active;
        finished.push_back(id);
        slotFree.notify_all();
      });
      std::lock_guard guard(lock);
      connections[id].thread = std::move(thread);
    } catch (const std::system_error&) {
      // No thread was started, so the client is dropped and its place given back here; the accept
      // thread itself carries on.
      connection->close();
      std::lock_guard guard(lock);
      --active;
      connections.erase(id);
    }
  }

  // Joins the threads of connections that have ended.
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard guard(lock);
      std::vector<std::uint64_t> later;
      for (auto id : finished) {
        auto it = connections.find(id);
        if (it == connections.end())
          continue;
        // The connection ended before serve() stored its thread in the slot. The id is kept for
        // the next round, or the thread would never be joined here.
        if (!it->second.thread.joinable()) {
          later.push_back(id);
          continue;
        }
        done.push_back(std::move(it->second.thread));
        connections.erase(it);
      }
      finished = std::move(later);
    }
    // Joined after the lock is released: a thread in `done` may still be leaving its own locked
    // section.
    for (auto& t : done)
      t.join();
  }

  void stop() {
    {
      std::lock_guard guard(lock);
      if (stopping)
        return;
      stopping = true;
    }
    slotFree.notify_all();
    acceptLoop.stop();
    // Must come before the connections are collected: once the accept thread has ended, serve()
    // can add no slot and each remaining one has its thread stored.
    if (acceptThread.joinable())
      acceptThread.join();
    beast::error_code ec;
    acceptor.close(ec);

    std::vector<std::thread> running;
    {
      std::lock_guard guard(lock);
      for (auto& [id, slot] : connections) {
        // Makes the thread's run() return without waiting for pending reads, writes or deadlines.
        // A handler already running is not interrupted.
        slot.loop->stop();
        if (slot.thread.joinable())
          running.push_back(std::move(slot.thread));
      }
    }
    for (auto& t : running)
      t.join();
    std::lock_guard guard(lock);
    connections.clear();
    finished.clear();
  }
};

std::variant<std::unique_ptr<PhoneServer>, PhoneServerError>
PhoneServer::listen(unsigned short firstPort, unsigned short lastPort, const CertificatePair& certificate,
                    Handler handler, PhoneServerLimits limits) {
  auto state = std::make_shared<State>(std::move(handler), limits);
  beast::error_code ec;
  state->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  state->tls.use_certificate_chain(asio::buffer(certificate.certPem), ec);
  if (!ec)
    state->tls.use_private_key(asio::buffer(certificate.keyPem), ssl::context::pem, ec);
  if (ec)
    return PhoneServerError{PhoneServerFailure::Tls, ec.message()};

  // The counter is wider than a port number, so a range ending at 65535 ends the loop instead of
  // wrapping to 0.
  for (unsigned port = firstPort; port <= lastPort; ++port) {
    // A new acceptor for each attempt: a failed one closes as it goes out of scope, and only the
    // one that listens is moved into the state.
    tcp::acceptor acceptor(state->acceptLoop);
    tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      acceptor.bind(endpoint, ec);
    if (!ec)
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      continue;
    state->acceptor = std::move(acceptor);
    state->port = static_cast<unsigned short>(port);
    break;
  }
  // Port 0 means that no attempt succeeded, which includes an empty range with firstPort above
  // lastPort.
  if (state->port == 0)
    return PhoneServerError{PhoneServerFailure::Ports, {}};

  try {
    // The thread gets a plain pointer, so it does not keep the state alive; stop() joins it before
    // the state goes away.
    state->acceptThread = std::thread([s = state.get()] {
      platform::nameThisThread("celular-aceite");
      // The first accept is queued before run(), because a loop without work would return at once.
      s->doAccept();
      s->acceptLoop.run();
    });
  } catch (const std::system_error& e) {
    return PhoneServerError{PhoneServerFailure::Ports, e.what()};
  }
  return std::unique_ptr<PhoneServer>(new PhoneServer(std::move(state)));
}

PhoneServer::PhoneServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

PhoneServer::~PhoneServer() {
  stop();
}

unsigned short PhoneServer::port() const {
  return state_->port;
}

void PhoneServer::stop() {
  state_->stop();
}

} // namespace vp
