#pragma once
// The one command table and its dispatcher: a command is chosen by its exact name, main-thread commands run
// in place on the event loop in arrival order, asynchronous ones on the worker pool.
#include "command.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vp {

class Dispatcher {
public:
  // Receives the command's result; always called on the event loop's thread.
  using Reply = std::function<void(CommandResult)>;

  Dispatcher(boost::asio::io_context& loop, boost::asio::thread_pool& workers);

  // Replaces the table. A name given twice keeps its first entry; the duplicates are returned.
  std::vector<std::string> setCommands(std::vector<Command> commands);

  // Called on the event loop's thread. A main-thread command has replied when this returns.
  void dispatch(Request request, Reply reply);

private:
  static CommandResult run(const Command& command, const Request& request);

  boost::asio::io_context& loop_;
  boost::asio::thread_pool& workers_;
  std::unordered_map<std::string, Command> table_;
};

} // namespace vp
