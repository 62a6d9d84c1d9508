#include "shell/dispatcher.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <memory>

namespace vp {

Dispatcher::Dispatcher(boost::asio::io_context& loop, boost::asio::thread_pool& workers)
    : loop_(loop), workers_(workers) {}

std::vector<std::string> Dispatcher::setCommands(std::vector<Command> commands) {
  table_.clear();
  std::vector<std::string> duplicates;
  for (auto& c : commands) {
    std::string name = c.name;
    if (!table_.emplace(name, std::move(c)).second)
      duplicates.push_back(std::move(name));
  }
  return duplicates;
}

CommandResult Dispatcher::run(const Command& command, const Request& request) {
  // Handlers report failures as values; anything thrown all the same stops here, as a rejection.
  try {
    return command.handler(request);
  } catch (const std::exception& e) {
    return CommandResult::reject("falha interna no comando `" + command.name + "`: " + e.what());
  } catch (...) {
    return CommandResult::reject("falha interna no comando `" + command.name + "`");
  }
}

void Dispatcher::dispatch(Request request, Reply reply) {
  auto it = table_.find(request.name);
  if (it == table_.end()) {
    reply(unknownCommand(request.name));
    return;
  }
  const Command& command = it->second;
  if (command.thread == CommandThread::Main) {
    reply(run(command, request));
    return;
  }
  // The table outlives every task: it is set once at start-up and the pool is joined before it goes.
  boost::asio::post(
      workers_, [this, &command, request = std::move(request), reply = std::move(reply)]() mutable {
        auto result = std::make_shared<CommandResult>(run(command, request));
        boost::asio::post(loop_, [reply = std::move(reply), result] { reply(std::move(*result)); });
      });
}

} // namespace vp
