/*
 * Sends numbered JSON commands down one pipe and reads NUL-terminated replies and events from the
 * other. send() parks the answer in waiting_ under the command's id, and handle() finds it again
 * when the reply comes; messages without a usable id go to the event handler. The end of the
 * replies or a failed write leads to ended(), which fails whatever still waits.
 */
#include "shell/devtools.h"

#include <memory>

namespace vp {

DevTools::DevTools(platform::AsyncPipe& commands, platform::AsyncPipe& replies)
    : commands_(commands), replies_(replies) {}

void DevTools::start() {
  doRead();
}

void DevTools::doRead() {
  replies_.readSome([this](std::string_view bytes, bool end) {
    if (end)
      return ended();
    incoming_.append(bytes);
    std::size_t start = 0;
    // A read may end mid-message: after {"id":1}, a NUL and {"id", nine bytes are erased and {"id"
    // waits for the next read.
    for (std::size_t nul; (nul = incoming_.find('\0', start)) != std::string::npos; start = nul + 1)
      onMessage(std::string_view(incoming_).substr(start, nul - start));
    incoming_.erase(0, start);
    if (!closed_)
      doRead();
  });
}

void DevTools::onMessage(std::string_view text) {
  try {
    handle(Json::parse(text, nullptr, false));
  } catch (const std::exception&) {
    // A message of an unexpected shape is skipped; the browser's other messages still count.
  }
}

void DevTools::handle(const Json& m) {
  if (!m.is_object())
    return;
  auto id = m.find("id");
  if (id != m.end() && id->is_number_unsigned()) {
    auto it = waiting_.find(id->get<std::uint64_t>());
    if (it == waiting_.end())
      return;
    // Taken out of the map before it is called, since the answer may itself call send() and change
    // waiting_.
    Answer answer = std::move(it->second);
    waiting_.erase(it);
    if (!answer)
      return;
    if (auto error = m.find("error"); error != m.end())
      answer(false, error->is_object() ? error->value("message", Json("erro do navegador"))
                                       : Json("erro do navegador"));
    else
      answer(true, m.value("result", Json::object()));
    return;
  }
  auto method = m.find("method");
  if (method != m.end() && method->is_string() && onEvent_)
    onEvent_(method->get<std::string>(), m.value("params", Json::object()),
             m.value("sessionId", std::string()));
}

void DevTools::send(const std::string& method, Json params, const std::string& session, Answer answer) {
  if (closed_) {
    if (answer)
      answer(false, "o navegador foi fechado");
    return;
  }
  std::uint64_t id = nextId_++;
  Json m{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty())
    m["sessionId"] = session;
  // Invalid UTF-8 is replaced instead of throwing, and dump() escapes control characters, so the
  // NUL added below is the message's only one.
  auto bytes = std::make_shared<std::string>(m.dump(-1, ' ', false, Json::error_handler_t::replace));
  bytes->push_back('\0');
  waiting_[id] = std::move(answer);
  commands_.write(std::move(bytes), [this](bool ok) {
    if (!ok)
      ended();
  });
}

void DevTools::ended() {
  if (closed_)
    return;
  closed_ = true;
  // With closed_ set and the map moved away, an answer that calls send() is refused at once and
  // cannot disturb this loop.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [id, answer] : waiting)
    if (answer)
      answer(false, "o navegador foi fechado");
  if (onClosed_)
    onClosed_();
}

} // namespace vp
