/*
 * Serves the phone's capture page and relays signalling messages between the phone and the studio
 * page. Celular::start prepares the address, certificate and password, then opens the server,
 * whose requests all arrive at Celular::answer. Messages from the phone are emitted as events;
 * those for the phone go through send into a SignalQueue, which the phone drains by long polling.
 * The queue has its own lock, so sending and polling never wait for a start in progress.
 */
#include "celular.h"

#include "celular_password.h"
#include "celular_qr.h"
#include "platform/atomic_file.h"
#include "platform/local_address.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vp {

namespace {

constexpr std::size_t MAX_PEM_FILE = 64 * 1024;
constexpr std::size_t MAX_SMALL_FILE = 1024;
// Signalling messages are flat objects; a deeper body is refused before it reaches code that recurses.
constexpr int MAX_JSON_DEPTH = 64;
// How often a waiting poll looks whether its phone is still there.
constexpr auto GONE_CHECK = std::chrono::milliseconds(200);

constexpr std::string_view FORBIDDEN_PAGE = "Link sem senha. Escaneie o QR code de novo no Pradnel.";
constexpr std::string_view TEXT = "text/plain; charset=UTF-8";

// The whole file, or nullopt when it cannot be read or is longer than `limit`.
std::optional<std::string> readSmallFile(const std::filesystem::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  // One byte beyond the limit is requested so that a file of exactly `limit` bytes is told apart
  // from a longer one. A short read sets only the eof and fail bits, so bad() alone signals a real
  // error.
  std::string content;
  content.resize(limit + 1);
  in.read(content.data(), std::streamsize(content.size()));
  if (in.bad())
    return std::nullopt;
  auto got = std::size_t(in.gcount());
  if (got > limit)
    return std::nullopt;
  content.resize(got);
  return content;
}

// Counts open brackets outside strings without recursing; the parser still judges whether they
// balance. With a limit of 64, the 65th nested opening is refused, while brackets inside a string
// such as "[[" add nothing.
bool nestedAtMost(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit)
        return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

PhoneReply plain(unsigned status, std::string body = {}) {
  return PhoneReply{status, std::string(TEXT), std::move(body)};
}

} // namespace

void SignalQueue::push(std::string message) {
  {
    std::lock_guard guard(lock_);
    messages_.push_back(std::move(message));
  }
  added_.notify_all();
}

void SignalQueue::clear() {
  std::lock_guard guard(lock_);
  messages_.clear();
}

std::vector<std::string> SignalQueue::takeAll(std::chrono::milliseconds wait,
                                              const std::function<bool()>& gone) {
  // A fixed deadline keeps spurious or repeated wake-ups from extending the total wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock guard(lock_);
  while (true) {
    // Tested before the messages, so a closed queue yields nothing even when some are queued, and
    // a departed asker leaves them in place. `gone` runs with the lock held, so it must not call
    // back into this queue.
    if (closed_ || (gone && gone()))
      return {};
    if (!messages_.empty())
      break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return {};
    // Nothing notifies the queue when a phone leaves, so with `gone` given the wait is cut into
    // slices of at most 200 ms.
    added_.wait_until(guard, gone ? std::min(deadline, now + GONE_CHECK) : deadline);
  }
  std::vector<std::string> out(std::make_move_iterator(messages_.begin()),
                               std::make_move_iterator(messages_.end()));
  messages_.clear();
  return out;
}

void SignalQueue::close() {
  {
    // Setting the flag under the lock prevents a poll that has just tested it from missing the
    // wake-up.
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  added_.notify_all();
}

// An empty name counts as absent. Only ASCII letters are lowered, so "DESKTOP-01" becomes
// "desktop-01" whatever the locale.
std::string phoneHostName(const std::optional<std::string>& computerName,
                          const std::optional<std::string>& machineName) {
  std::string name = computerName && !computerName->empty() ? *computerName
                     : machineName && !machineName->empty() ? *machineName
                                                            : std::string("velko");
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return name;
}

Celular::Celular(Events& events, CelularConfig config) : events_(events), config_(std::move(config)) {}

// The server's handler holds `this`, so the server is stopped before the members are destroyed.
Celular::~Celular() {
  stop();
}

std::variant<CelularStart, CelularError> Celular::start() {
  // Held for the whole start, so simultaneous callers get one server and the same answer.
  std::lock_guard guard(startLock_);
  if (started_)
    return *started_;

  auto ip = platform::localAddressToward(config_.probeTarget);
  if (!ip)
    return CelularError{CelularFailure::NoAddress, {}};

  std::error_code ec;
  std::filesystem::create_directories(config_.folder, ec);
  if (ec)
    return CelularError{CelularFailure::Folder, ec.message()};
  // The key and the password are secrets: only this user may enter the folder.
  std::filesystem::permissions(config_.folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  const auto certFile = config_.folder / "cert.pem";
  const auto keyFile = config_.folder / "key.pem";
  const auto ipFile = config_.folder / "ip.txt";
  const auto passwordFile = config_.folder / "senha.txt";

  std::optional<CertificatePair> certificate;
  auto storedIp = readSmallFile(ipFile, MAX_SMALL_FILE);
  auto storedCert = readSmallFile(certFile, MAX_PEM_FILE);
  auto storedKey = readSmallFile(keyFile, MAX_PEM_FILE);
  // The certificate names the IP address, so a stored pair is reused only while the address is
  // unchanged, and only if it still parses, matches its key and has not expired.
  if (storedIp == ip && storedCert && storedKey) {
    CertificatePair stored{*storedCert, *storedKey};
    if (certificateUsable(stored))
      certificate = std::move(stored);
  }
  if (!certificate) {
    auto made = makeCertificate(*ip, config_.hostName);
    if (auto* error = std::get_if<std::string>(&made))
      return CelularError{CelularFailure::Certificate, *error};
    certificate = std::move(std::get<CertificatePair>(made));
    // Failed writes only cost a new certificate next time.
    platform::replaceFile(certFile, certificate->certPem);
    platform::replaceFile(keyFile, certificate->keyPem);
    platform::replaceFile(ipFile, *ip);
  }

  // Keeping the password across runs keeps the `t` value in the link the same; a missing,
  // oversized or too short one is replaced.
  auto password = readSmallFile(passwordFile, MAX_SMALL_FILE);
  if (!password || password->size() < MIN_STORED_PASSWORD) {
    password = makeLinkPassword();
    if (!password)
      return CelularError{CelularFailure::Password, "a fonte de números aleatórios falhou"};
    platform::replaceFile(passwordFile, *password);
  }

  // The password is copied into the handler because the local variable ends with this call.
  // Requests may arrive before server_ is assigned, so answer must not use server_.
  auto listening = PhoneServer::listen(
      FIRST_PHONE_PORT, LAST_PHONE_PORT, *certificate,
      [this, secret = *password](const PhoneRequest& request) { return answer(request, secret); },
      config_.limits);
  if (auto* error = std::get_if<PhoneServerError>(&listening))
    return CelularError{error->failure == PhoneServerFailure::Tls ? CelularFailure::Certificate
                                                                  : CelularFailure::Ports,
                        error->detail};
  server_ = std::move(std::get<std::unique_ptr<PhoneServer>>(listening));

  CelularStart answer;
  answer.ip = *ip;
  // The port is asked of the server, since any in the range may have been taken.
  answer.port = server_->port();
  answer.url = "https://" + *ip + ":" + std::to_string(answer.port) + "/?t=" + *password;
  answer.qr = qrSvg(answer.url);
  // Set only after everything succeeded; each earlier return leaves it empty, which is what lets
  // the next call retry.
  started_ = answer;
  return answer;
}

void Celular::send(std::string message) {
  signals_.push(std::move(message));
}

void Celular::stop() {
  // Closing comes first, so that polls blocked in takeAll return before the server is asked to
  // stop.
  signals_.close();
  std::lock_guard guard(startLock_);
  if (server_)
    server_->stop();
}

// For "/?t=abc" the path is "/" and the query "t=abc". The password is checked before the route,
// so without it an unknown path gets 403, not 404.
PhoneReply Celular::answer(const PhoneRequest& request, const std::string& password) {
  std::string_view target = request.target;
  auto mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  bool authorised = queryAuthorised(query, password);

  if (request.method == "GET" && path == "/") {
    if (!authorised)
      return plain(403, std::string(FORBIDDEN_PAGE));
    return PhoneReply{200, "text/html; charset=utf-8", std::string(PHONE_PAGE)};
  }
  if (!authorised)
    return plain(403);
  if (request.method == "POST" && path == "/sinal") {
    if (!request.bodyTooLarge && nestedAtMost(request.body, MAX_JSON_DEPTH)) {
      Json message = Json::parse(request.body, nullptr, false);
      if (!message.is_discarded()) {
        // A "hello" discards messages still queued from before it. Clearing precedes the event, so
        // replies the studio queues in response are kept.
        if (message.is_object() && message.value("type", Json()) == "hello")
          signals_.clear();
        events_.emit("celular:sinal", std::move(message));
      }
    }
    // Oversized, too deep or malformed bodies are dropped and get the same 204 as accepted ones.
    return plain(204);
  }
  if (request.method == "GET" && path == "/sinal") {
    // Each message is already JSON text, so joining is enough: {"a":1} and {"b":2} become
    // [{"a":1},{"b":2}]. A poll that times out answers [].
    std::string body = "[";
    auto messages = signals_.takeAll(config_.pollWait, request.clientGone);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i > 0)
        body += ",";
      body += messages[i];
    }
    body += "]";
    return PhoneReply{200, "application/json", std::move(body)};
  }
  return plain(404);
}

} // namespace vp
