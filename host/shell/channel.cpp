#include "shell/channel.h"

#include "shell/websocket_session.h"

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <new>

namespace vp {

// Host memory that the page sees as an ArrayBuffer of the same size: publish() sends a range of it to the
// page; bytes the page writes arrive on the event loop before the command that reads them.
class MirroredBuffer final : public SharedBuffer {
public:
  MirroredBuffer(std::weak_ptr<Channel> channel, std::uint32_t id, std::size_t size)
      : channel_(std::move(channel)), id_(id), memory_(size) {}
  ~MirroredBuffer() override { close(); }

  std::uint8_t* data() override { return memory_.data(); }
  std::size_t size() const override { return memory_.size(); }

  void publish(std::size_t offset, std::size_t length) override {
    if (offset > memory_.size() || length > memory_.size() - offset)
      return;
    std::lock_guard guard(lock_);
    if (closed_)
      return;
    if (auto c = channel_.lock())
      c->publish(id_, offset, memory_.data() + offset, length);
  }

  void close() override {
    std::lock_guard guard(lock_);
    if (closed_)
      return;
    closed_ = true;
    if (auto c = channel_.lock())
      c->closeBuffer(id_);
  }

  // Bytes from the page; on the event loop's thread.
  void write(std::size_t offset, std::string_view bytes) {
    if (offset > memory_.size() || bytes.size() > memory_.size() - offset)
      return;
    std::memcpy(memory_.data() + offset, bytes.data(), bytes.size());
  }

private:
  std::weak_ptr<Channel> channel_;
  const std::uint32_t id_;
  std::vector<std::uint8_t> memory_;
  std::mutex lock_; // keeps publishes of one buffer in call order and none after close
  bool closed_ = false;
};

Channel::Channel(boost::asio::io_context& loop, Dispatcher& dispatcher, std::string secret)
    : loop_(loop), dispatcher_(dispatcher), secret_(std::move(secret)) {}

bool Channel::secretMatches(std::string_view given) const {
  return given.size() == secret_.size() && CRYPTO_memcmp(given.data(), secret_.data(), given.size()) == 0;
}

std::string Channel::serialise(const Json& value) {
  // Text that is not valid UTF-8 is replaced rather than failing the whole message.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Channel::binaryFrame(const Json& head, const std::uint8_t* body, std::size_t length) {
  std::string h = serialise(head);
  std::string out;
  out.resize(4 + h.size() + length);
  auto n = static_cast<std::uint32_t>(h.size());
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 4, h.data(), h.size());
  if (length)
    std::memcpy(out.data() + 4 + h.size(), body, length);
  return out;
}

void Channel::broadcast(Outgoing message) {
  for (auto& s : sessions_)
    s->send(message);
}

void Channel::onLoop(std::function<void()> work) {
  // On the loop's own thread the message goes out at once, so it keeps its place among the command's
  // other messages (its reply comes after it).
  if (loop_.get_executor().running_in_this_thread())
    work();
  else
    boost::asio::post(loop_, std::move(work));
}

void Channel::emit(const std::string& name, Json payload) {
  auto text =
      std::make_shared<const std::string>(serialise(Json{{"event", name}, {"payload", std::move(payload)}}));
  onLoop([self = shared_from_this(), text] { self->broadcast({text, false}); });
}

void Channel::publish(std::uint32_t buffer, std::size_t offset, const std::uint8_t* bytes,
                      std::size_t length) {
  auto frame = std::make_shared<const std::string>(
      binaryFrame(Json{{"buffer", buffer}, {"offset", offset}}, bytes, length));
  onLoop([self = shared_from_this(), frame] { self->broadcast({frame, true, true}); });
}

void Channel::closeBuffer(std::uint32_t buffer) {
  auto text = std::make_shared<const std::string>(serialise(Json{{"buffer", buffer}, {"closed", true}}));
  onLoop([self = shared_from_this(), buffer, text] {
    self->buffers_.erase(buffer);
    self->broadcast({text, false});
  });
}

std::variant<std::shared_ptr<SharedBuffer>, std::string> Channel::createHere(std::size_t size,
                                                                             const std::string& tag) {
  std::shared_ptr<MirroredBuffer> buffer;
  try {
    buffer = std::make_shared<MirroredBuffer>(weak_from_this(), nextBuffer_, size);
  } catch (const std::bad_alloc&) {
    return std::string("não deu para reservar a memória compartilhada");
  }
  std::uint32_t id = nextBuffer_++;
  buffers_[id] = buffer;
  auto text = std::make_shared<const std::string>(
      serialise(Json{{"buffer", id}, {"size", size}, {"additionalData", Json{{"velko", tag}}}}));
  broadcast({text, false});
  return std::shared_ptr<SharedBuffer>(std::move(buffer));
}

std::variant<std::shared_ptr<SharedBuffer>, std::string> Channel::create(std::size_t size,
                                                                         const std::string& tag) {
  if (loop_.get_executor().running_in_this_thread())
    return createHere(size, tag);
  // Another thread waits for the event loop, as a capacity-one hand-over.
  auto done = std::make_shared<std::promise<std::variant<std::shared_ptr<SharedBuffer>, std::string>>>();
  auto answer = done->get_future();
  boost::asio::post(
      loop_, [self = shared_from_this(), size, tag, done] { done->set_value(self->createHere(size, tag)); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::string("a janela não respondeu a tempo para criar a memória compartilhada");
  return answer.get();
}

void Channel::join(const std::shared_ptr<WebSocketSession>& session) {
  sessions_.push_back(session);
  if (onJoined_)
    onJoined_();
}

void Channel::leave(const WebSocketSession* session) {
  std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
}

void Channel::closeAll() {
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& s : sessions)
    s->close();
}

void Channel::reply(const std::weak_ptr<WebSocketSession>& session, const Json& id, CommandResult result) {
  auto s = session.lock();
  if (!s)
    return;
  Json message = result.ok() ? Json{{"id", id}, {"ok", true}, {"value", result.json()}}
                             : Json{{"id", id}, {"ok", false}, {"error", result.error()}};
  s->send({std::make_shared<const std::string>(serialise(message)), false});
}

namespace {

// The message's id, when it has a usable one: results name it so the page can match them.
Json idOf(const Json& m) {
  if (!m.is_object())
    return nullptr;
  auto it = m.find("id");
  return it != m.end() && (it->is_number() || it->is_string()) ? *it : Json(nullptr);
}

} // namespace

void Channel::onText(const std::shared_ptr<WebSocketSession>& session, std::string_view text) {
  Json m = Json::parse(text, nullptr, false);
  Json id = idOf(m);
  auto cmd = m.is_object() ? m.find("cmd") : m.end();
  if (id.is_null() || cmd == m.end() || !cmd->is_string()) {
    reply(session, id, CommandResult::reject("mensagem inválida no canal de comandos"));
    return;
  }
  Request request;
  request.name = cmd->get<std::string>();
  auto args = m.find("args");
  request.args = args == m.end() ? Json::object() : std::move(*args);
  std::weak_ptr<WebSocketSession> weak = session;
  dispatcher_.dispatch(std::move(request), [self = shared_from_this(), weak, id](CommandResult r) {
    self->reply(weak, id, std::move(r));
  });
}

void Channel::onBinary(const std::shared_ptr<WebSocketSession>& session, std::string_view bytes) {
  std::uint32_t headLength = 0;
  Json head;
  if (bytes.size() >= 4) {
    for (int i = 0; i < 4; ++i)
      headLength |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    if (headLength <= bytes.size() - 4)
      head = Json::parse(bytes.substr(4, headLength), nullptr, false);
  }
  if (!head.is_object()) {
    reply(session, nullptr, CommandResult::reject("mensagem inválida no canal de comandos"));
    return;
  }
  std::string_view body = bytes.substr(4 + headLength);

  if (auto b = head.find("buffer"); b != head.end()) {
    // Bytes the page wrote into a shared buffer.
    auto offset = head.find("offset");
    if (!b->is_number_unsigned() || (offset != head.end() && !offset->is_number_unsigned()))
      return;
    auto it = buffers_.find(b->get<std::uint32_t>());
    if (it == buffers_.end())
      return;
    if (auto buffer = it->second.lock())
      buffer->write(offset == head.end() ? 0 : offset->get<std::size_t>(), body);
    return;
  }

  Json id = idOf(head);
  auto cmd = head.find("cmd");
  if (id.is_null() || cmd == head.end() || !cmd->is_string()) {
    reply(session, id, CommandResult::reject("mensagem inválida no canal de comandos"));
    return;
  }
  Request request;
  request.name = cmd->get<std::string>();
  request.args = nullptr;
  request.body.emplace(body.begin(), body.end());
  if (auto headers = head.find("headers"); headers != head.end() && headers->is_object()) {
    for (auto& [k, v] : headers->items()) {
      if (!v.is_string())
        continue;
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
      request.headers[name] = v.get<std::string>();
    }
  }
  std::weak_ptr<WebSocketSession> weak = session;
  dispatcher_.dispatch(std::move(request), [self = shared_from_this(), weak, id](CommandResult r) {
    self->reply(weak, id, std::move(r));
  });
}

} // namespace vp
