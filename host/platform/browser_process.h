#pragma once
// Starting the browser: a child process that talks to the host through two inherited pipe ends, started
// without a console (its own session, standard input from the null device, its standard output discarded,
// its error output on a pipe of the host's), and ended by the system when the host ends.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vp::platform {

// One end of a pipe, driven by the event loop.
class AsyncPipe {
public:
  virtual ~AsyncPipe() = default;
  // Writes all the bytes; `done` gets false when the pipe broke. Writes complete in call order.
  virtual void write(std::shared_ptr<const std::string> bytes, std::function<void(bool ok)> done) = 0;
  // Reads what is there; `got` gets the bytes, or an empty view with ended = true at the end of the pipe.
  virtual void readSome(std::function<void(std::string_view bytes, bool ended)> got) = 0;
  virtual void close() = 0;
};

class PipedChild {
public:
  virtual ~PipedChild() = default;
  // The host's ends: it writes commands into the first and reads replies from the second.
  virtual AsyncPipe& commands() = 0;
  virtual AsyncPipe& replies() = 0;
  // The child's error output; it must be read on, or a chatty child would block on it.
  virtual AsyncPipe& errors() = 0;
  // The system's id of the child, for finding its windows.
  virtual long processId() const = 0;
  // Waits up to the timeout for the child to end; its exit code, or nullopt while it still runs.
  virtual std::optional<int> wait(std::chrono::milliseconds timeout) = 0;
  // Asks the child to end, then forces it after the grace period; reaps it.
  virtual void terminate(std::chrono::milliseconds grace) = 0;
};

// Starts `program` with `args`; in the child, descriptor 3 reads what the host writes and descriptor 4 writes
// what the host reads. No other descriptor of the host is inherited.
std::variant<std::unique_ptr<PipedChild>, std::string> launchPipedChild(boost::asio::io_context& loop,
                                                                        const std::string& program,
                                                                        const std::vector<std::string>& args);

} // namespace vp::platform
