#pragma once
// Child processes started from an argument vector (never through a shell), detached from any terminal in a
// session of their own, and ended by the system when the host ends, however it ends. Used for ffmpeg and
// other outside programs; failures are texts, never exceptions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vp::platform {

// Where a standard stream of the child goes.
enum class ChildStdio {
  Null, // /dev/null: an empty input, a discarded output
  Pipe, // a pipe to the parent
};

// Written with designated initializers; every member has its default.
struct ProcessSpec {
  // Started as given: a name without "/" is looked up in the program search path.
  std::string program{};
  // The arguments after the program name, each passed as one word.
  std::vector<std::string> args{};
  ChildStdio input = ChildStdio::Null;
  ChildStdio output = ChildStdio::Null;
  ChildStdio error = ChildStdio::Null;
  // Variables set (or replaced) on top of the host's own environment.
  std::map<std::string, std::string> environment{};
  // The child's working folder; empty means the host's.
  std::string workingFolder{};
};

struct ExitStatus {
  bool exited = false; // ended by itself (code is valid); otherwise ended by a signal, or the status is lost
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

// The write end of the child's standard input; closing it (or destroying it) gives the child end-of-file.
class ProcessInput {
public:
  virtual ~ProcessInput() = default;
  // Writes every byte, retrying interrupted and partial writes; a broken pipe is an error, not a signal.
  // Blocks while the child does not read, until cancel().
  virtual std::optional<std::string> write(std::span<const std::uint8_t> bytes) = 0;
  // Called by the thread that writes.
  virtual void close() = 0;
  // From any thread: the write blocked now and every later one fail at once, whatever the child does.
  virtual void cancel() = 0;
};

// What one read of a child's output gives: some bytes, the end of the stream, or a failure text.
struct ReadResult {
  enum class Kind { Data, End, Failed } kind = Kind::End;
  std::size_t size = 0;
  std::string error;
};

// The read end of the child's standard output or standard error.
class ProcessOutput {
public:
  virtual ~ProcessOutput() = default;
  // Blocks until some bytes arrive, the stream ends or the read fails; interrupted reads are retried.
  virtual ReadResult read(std::span<std::uint8_t> buffer) = 0;
};

class ChildProcess {
public:
  virtual ~ChildProcess() = default;
  // The pipes the ProcessSpec asked for, each handed out once (null afterwards or when not a pipe).
  virtual std::unique_ptr<ProcessInput> takeInput() = 0;
  virtual std::unique_ptr<ProcessOutput> takeOutput() = 0;
  virtual std::unique_ptr<ProcessOutput> takeError() = 0;
  // Waits for the end; nullopt when the timeout passed first. Without a timeout it waits for good.
  virtual std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  // Ends the child and everything it started in its session at once; nothing happens once it was reaped.
  virtual void kill() = 0;
  // Asks the child alone to end, as the system does at shutdown; it may clean up first or ignore it.
  virtual void terminate() = 0;
  // The system's id of the child, for finding what belongs to it (its windows, its own children).
  virtual long processId() const = 0;
};

// A finished run whose outputs were collected.
struct CompletedProcess {
  ExitStatus status;
  std::string output;
  std::string error;
};

class ProcessLauncher {
public:
  virtual ~ProcessLauncher() = default;
  // The child, or the system's message when it could not be started (a missing program included).
  virtual std::variant<std::unique_ptr<ChildProcess>, std::string> spawn(const ProcessSpec& spec) = 0;
  // Starts the program with an empty input, collects both outputs until they end and waits for it.
  virtual std::variant<CompletedProcess, std::string> run(const ProcessSpec& spec) = 0;
};

// The launcher of this platform.
std::shared_ptr<ProcessLauncher> makeProcessLauncher();

} // namespace vp::platform
