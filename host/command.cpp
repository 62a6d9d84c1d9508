/*
 * Reads named arguments out of a command's JSON and turns bad ones into rejections for the user.
 * The typed readers go through find(), and the first failure sticks: later reads return neutral
 * values such as 0 or an empty text without replacing it. A command can therefore read all its
 * arguments in a row and check failure() once, before it acts on them.
 */
#include "command.h"

#include "text.h"

#include <limits>

namespace vp {

// Null means that a failure is recorded, now or earlier. Otherwise the pointer leads into the
// request's own JSON, so it must not outlive that.
const Json* Args::find(std::string_view key) {
  if (failure_)
    return nullptr;
  if (!request_.args.is_object()) {
    failure_ = CommandResult::reject("o comando `" + request_.name + "` precisa de argumentos nomeados");
    return nullptr;
  }
  auto it = request_.args.find(std::string(key));
  if (it == request_.args.end()) {
    failure_ = CommandResult::reject("falta o argumento `" + std::string(key) + "` no comando `" +
                                     request_.name + "`");
    return nullptr;
  }
  return &*it;
}

void Args::fail(std::string_view key, std::string_view expected) {
  failure_ = CommandResult::reject("argumento `" + std::string(key) + "` inválido no comando `" +
                                   request_.name + "`: esperado " + std::string(expected));
}

std::string Args::text(std::string_view key) {
  const Json* v = find(key);
  if (!v)
    return {};
  if (!v->is_string()) {
    fail(key, "um texto");
    return {};
  }
  return v->get<std::string>();
}

// 0 is both a valid value and the result of a failure; only failure() tells them apart. Negative
// numbers and those above 32 bits are rejected, not cut down.
std::uint32_t Args::integer(std::string_view key) {
  const Json* v = find(key);
  if (!v)
    return 0;
  if (auto n = jsonToUnsigned(*v, std::numeric_limits<std::uint32_t>::max()))
    return static_cast<std::uint32_t>(*n);
  fail(key, "um número inteiro de 0 a 4294967295");
  return 0;
}

double Args::number(std::string_view key) {
  const Json* v = find(key);
  if (!v)
    return 0;
  if (!v->is_number()) {
    fail(key, "um número");
    return 0;
  }
  return v->get<double>();
}

bool Args::boolean(std::string_view key) {
  const Json* v = find(key);
  if (!v)
    return false;
  if (!v->is_boolean()) {
    fail(key, "verdadeiro ou falso");
    return false;
  }
  return v->get<bool>();
}

Json Args::object(std::string_view key) {
  const Json* v = find(key);
  if (!v)
    return Json::object();
  if (!v->is_object()) {
    fail(key, "um objeto");
    return Json::object();
  }
  return *v;
}

// An absent key and an explicit null both give nullopt without a failure; any other value that is
// not an object records one.
std::optional<Json> Args::optionalObject(std::string_view key) {
  if (failure_)
    return std::nullopt;
  if (!request_.args.is_object()) {
    find(key); // records the shell's rejection
    return std::nullopt;
  }
  auto it = request_.args.find(std::string(key));
  if (it == request_.args.end() || it->is_null())
    return std::nullopt;
  if (!it->is_object()) {
    fail(key, "um objeto ou nulo");
    return std::nullopt;
  }
  return *it;
}

// Returns 0 for anything but a decimal number that fits 32 bits. One leading plus sign is
// accepted: "+7" gives 7, while "++7", "-7" and " 7" give 0.
std::uint32_t parseXId(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n stays far below the 64-bit limit however long the text is.
    // 4294967295 passes; 4294967296 gives 0.
    if (n > std::numeric_limits<std::uint32_t>::max())
      return 0;
  }
  return static_cast<std::uint32_t>(n);
}

std::uint32_t parseXId(const Request& request) {
  auto it = request.headers.find("x-id");
  // A missing header gives 0, the same as an unreadable one.
  return it == request.headers.end() ? 0 : parseXId(it->second);
}

CommandResult unknownCommand(std::string_view name) {
  return CommandResult::reject("comando desconhecido: `" + std::string(name) + "`");
}

} // namespace vp
