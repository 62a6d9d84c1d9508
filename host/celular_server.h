#pragma once
// The phone server's HTTPS transport: an accept thread and one thread per connection, each running its own
// requests in turn. What a request means is the handler's business; this file only moves bytes, keeps every
// client within its time and size limits and adds "Cache-Control: no-store" to every response.
#include "celular_certificate.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace vp {

struct PhoneRequest {
  std::string method;
  // The request target as sent: path and query.
  std::string target;
  std::string body;
  // The body was longer than the limit and was not read.
  bool bodyTooLarge = false;
  // True once the client has closed its connection (or sent something while it should be waiting for the
  // answer). A handler that waits asks this, so that an answer meant for a client that is gone is not lost.
  std::function<bool()> clientGone;
};

struct PhoneReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

struct PhoneServerLimits {
  // A client has this long for its TLS handshake...
  std::chrono::milliseconds handshake{10'000};
  // ...then this long for each request, counted from the end of the previous response (an idle kept-alive
  // connection ends here too)...
  std::chrono::milliseconds request{30'000};
  // ...and this long to take each response.
  std::chrono::milliseconds response{20'000};
  // Connections served at once, one thread each. Further clients wait in the listen queue until a thread
  // ends; since every thread ends within the limits above (plus the handler's own wait), a flood of
  // connections delays a phone at most that long and never costs more threads than this.
  std::size_t maxConnections = 64;
  // Request bodies beyond this are not read; the request reaches the handler with bodyTooLarge.
  std::size_t maxBody = 1u << 20;
};

enum class PhoneServerFailure {
  // The certificate or key was refused by the TLS library.
  Tls,
  // No port of the range could be opened.
  Ports,
};

struct PhoneServerError {
  PhoneServerFailure failure;
  std::string detail;
};

class PhoneServer {
public:
  // Runs on the connection's thread; may block (a long poll does).
  using Handler = std::function<PhoneReply(const PhoneRequest&)>;

  // Listens on 0.0.0.0 at the first port from firstPort to lastPort that can be opened, and starts the
  // accept thread.
  static std::variant<std::unique_ptr<PhoneServer>, PhoneServerError>
  listen(unsigned short firstPort, unsigned short lastPort, const CertificatePair& certificate,
         Handler handler, PhoneServerLimits limits = {});

  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;
  ~PhoneServer();

  unsigned short port() const;

  // Stops accepting, ends every connection and joins all threads. A handler still waiting must be woken by
  // its owner first, or this waits for it.
  void stop();

  struct State;

private:
  explicit PhoneServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

} // namespace vp
