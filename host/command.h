#pragma once
// What a command handler sees and answers. The dispatcher (shell/) decodes the wire form into a Request,
// picks the handler by exact name and sends the CommandResult back; handlers never throw.
#include "json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vp {

struct Request {
  std::string name;
  // Named arguments of a JSON call (an object); null for a call that carried raw bytes.
  Json args;
  // The raw body of a binary call; absent when the page sent JSON arguments instead.
  std::optional<std::vector<std::uint8_t>> body;
  // Request headers of a binary call, names in lower case.
  std::map<std::string, std::string> headers;
};

// A JSON result, or a rejection whose text reaches the page as the error value.
class CommandResult {
public:
  static CommandResult value(Json v) { return CommandResult(std::move(v)); }
  static CommandResult unit() { return CommandResult(Json(nullptr)); }
  static CommandResult reject(std::string text) { return CommandResult(Rejection{std::move(text)}); }

  bool ok() const { return std::holds_alternative<Json>(v_); }
  const Json& json() const { return std::get<Json>(v_); }
  const std::string& error() const { return std::get<Rejection>(v_).text; }

private:
  struct Rejection {
    std::string text;
  };
  explicit CommandResult(Json v) : v_(std::move(v)) {}
  explicit CommandResult(Rejection r) : v_(std::move(r)) {}
  std::variant<Json, Rejection> v_;
};

enum class CommandThread { Main, Async };

using CommandHandler = std::function<CommandResult(const Request&)>;

struct Command {
  std::string name;
  CommandThread thread;
  CommandHandler handler;
};

// Decodes named arguments in the order the handler asks for them; the first failure is kept and later
// reads return defaults, so a handler reads all its arguments and then checks failure() once.
class Args {
public:
  explicit Args(const Request& request) : request_(request) {}

  std::string text(std::string_view key);
  std::uint32_t integer(std::string_view key);
  double number(std::string_view key);
  bool boolean(std::string_view key);
  Json object(std::string_view key);
  // null or absent give nullopt; anything else must be an object.
  std::optional<Json> optionalObject(std::string_view key);

  // The shell's own rejection for the first argument that failed, naming it and the command.
  const std::optional<CommandResult>& failure() const { return failure_; }

private:
  const Json* find(std::string_view key);
  void fail(std::string_view key, std::string_view expected);

  const Request& request_;
  std::optional<CommandResult> failure_;
};

// The id of a binary call: header "x-id" as unsigned 32-bit decimal text (visible ASCII only, one leading
// "+" allowed); anything missing or invalid counts as 0, which never names an open item.
std::uint32_t parseXId(const Request& request);
std::uint32_t parseXId(std::string_view text);

// The shell's rejection of a name that is not in the table.
CommandResult unknownCommand(std::string_view name);

} // namespace vp
