/*
 * Connects the host's commands and shared buffers to the page's sessions. What a session receives
 * is decoded and routed: calls go to the dispatcher and their results return to that session,
 * while writes and acknowledgements go to the buffer they name. In the other direction, events,
 * buffer announcements and frames go out to the joined sessions. Work that may start on another
 * thread is handed to the event loop, because the session list and the buffer map have no lock.
 * The channel must be owned by a shared_ptr, since posted work holds a reference to it.
 */
#include "shell/channel.h"

#include "shell/mirrored_buffer.h"
#include "shell/websocket_session.h"

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include <chrono>
#include <future>
#include <new>

namespace vp {

Channel::Channel(boost::asio::io_context& loop, Dispatcher& dispatcher, std::string secret)
    : loop_(loop), dispatcher_(dispatcher), secret_(std::move(secret)) {}

// The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its time does not depend on where the bytes differ, so a wrong guess learns nothing from
// it.
bool Channel::secretMatches(std::string_view given) const {
  return given.size() == secret_.size() && CRYPTO_memcmp(given.data(), secret_.data(), given.size()) == 0;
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

// The event is encoded once, on the caller's thread, and the sessions share that one text.
void Channel::emit(const std::string& name, Json payload) {
  auto text = std::make_shared<const std::string>(wire::event(name, std::move(payload)));
  onLoop([self = shared_from_this(), text] { self->broadcast({text, false}); });
}

void Channel::frameReady(std::uint32_t buffer) {
  onLoop([self = shared_from_this(), buffer] {
    // The map holds weak references, so a buffer may have ended by the time this runs; the frame
    // is then dropped. The locked pointer keeps it alive while it is offered.
    auto it = self->buffers_.find(buffer);
    auto b = it == self->buffers_.end() ? nullptr : it->second.lock();
    if (!b)
      return;
    for (auto& s : self->sessions_)
      s->offerFrame(*b);
  });
}

void Channel::closeBuffer(std::uint32_t buffer) {
  auto text = std::make_shared<const std::string>(wire::bufferClosed(buffer));
  onLoop([self = shared_from_this(), buffer, text] {
    self->buffers_.erase(buffer);
    // Sessions forget the buffer before the closing message is queued for them.
    for (auto& s : self->sessions_)
      s->forgetBuffer(buffer);
    self->broadcast({text, false});
  });
}

std::variant<std::shared_ptr<SharedBuffer>, std::string>
Channel::createHere(std::size_t size, const std::string& tag, BufferFlow flow) {
  std::shared_ptr<MirroredBuffer> buffer;
  try {
    buffer = std::make_shared<MirroredBuffer>(weak_from_this(), nextBuffer_, size, flow);
  } catch (const std::bad_alloc&) {
    return std::string("não deu para reservar a memória compartilhada");
  }
  // The number is used up only once the buffer exists: if allocation fails at number 5, the next
  // attempt is 5 again.
  std::uint32_t id = nextBuffer_++;
  buffers_[id] = buffer;
  broadcast({std::make_shared<const std::string>(wire::bufferPosted(id, size, tag, flow)), false});
  return std::shared_ptr<SharedBuffer>(std::move(buffer));
}

std::variant<std::shared_ptr<SharedBuffer>, std::string> Channel::create(std::size_t size, const std::string& tag,
                                                                         BufferFlow flow) {
  // Waiting here on the loop's own thread would block the very thread that has to run the posted
  // work.
  if (loop_.get_executor().running_in_this_thread())
    return createHere(size, tag, flow);
  // Another thread waits for the event loop, as a capacity-one hand-over.
  auto done = std::make_shared<std::promise<std::variant<std::shared_ptr<SharedBuffer>, std::string>>>();
  auto answer = done->get_future();
  boost::asio::post(loop_, [self = shared_from_this(), size, tag, flow, done] {
    done->set_value(self->createHere(size, tag, flow));
  });
  // Giving up does not withdraw the posted work, which may still run later; the promise is shared
  // so that it outlives this call.
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::string("a janela não respondeu a tempo para criar a memória compartilhada");
  return answer.get();
}

void Channel::join(const std::shared_ptr<WebSocketSession>& session) {
  sessions_.push_back(session);
  // Called after the session is in the list, so that what the callback broadcasts reaches it too.
  if (onJoined_)
    onJoined_();
}

void Channel::leave(const WebSocketSession* session) {
  std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
}

void Channel::closeAll() {
  // The list is moved out first, so that a leave() during close() cannot change the vector being
  // walked.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& s : sessions)
    s->close();
}

void Channel::reply(const std::weak_ptr<WebSocketSession>& session, const Json& id, CommandResult result) {
  if (auto s = session.lock())
    s->send({std::make_shared<const std::string>(wire::result(id, result)), false});
}

void Channel::call(const std::shared_ptr<WebSocketSession>& session, wire::Call call) {
  // Held weakly, so a long command does not keep a closed session alive; its result is then
  // dropped in reply().
  std::weak_ptr<WebSocketSession> weak = session;
  dispatcher_.dispatch(std::move(call.request), [self = shared_from_this(), weak, id = std::move(call.id)](
                                                    CommandResult r) { self->reply(weak, id, std::move(r)); });
}

void Channel::route(const std::shared_ptr<WebSocketSession>& session, wire::FromPage message) {
  if (auto* c = std::get_if<wire::Call>(&message)) {
    call(session, std::move(*c));
  } else if (auto* w = std::get_if<wire::BufferWrite>(&message)) {
    auto it = buffers_.find(w->buffer);
    auto b = it == buffers_.end() ? nullptr : it->second.lock();
    if (b && b->flow() == BufferFlow::ToHost)
      b->write(w->offset, w->bytes);
  } else if (auto* a = std::get_if<wire::Ack>(&message)) {
    // The session hears of the acknowledgement before the buffer is offered to it again; other
    // sessions are not affected.
    session->frameAcknowledged(a->buffer);
    auto it = buffers_.find(a->buffer);
    if (auto b = it == buffers_.end() ? nullptr : it->second.lock())
      session->offerFrame(*b);
  } else if (auto* i = std::get_if<wire::Invalid>(&message)) {
    reply(session, i->id, CommandResult::reject(wire::INVALID_MESSAGE));
  }
}

void Channel::onText(const std::shared_ptr<WebSocketSession>& session, std::string_view text) {
  route(session, wire::decodeText(text));
}

void Channel::onBinary(const std::shared_ptr<WebSocketSession>& session, std::string_view bytes) {
  route(session, wire::decodeBinary(bytes));
}

} // namespace vp
