/*
 * Finds the user's folders from environment variables, with fallbacks below the home folder.
 * Variables are read through the Environment passed in, so lookups can be given other values than
 * those of processEnvironment. Each lookup tries the most specific source first and returns
 * nullopt when even HOME is unusable. The videos folder additionally depends on the configuration
 * folder, where user-dirs.dirs is read.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace vp::platform {

namespace {

std::optional<std::filesystem::path> absoluteVariable(const Environment& env, std::string_view name) {
  // The base-directory rules ignore relative values.
  auto v = env.variable(name);
  if (!v || v->empty() || (*v)[0] != '/')
    return std::nullopt;
  return std::filesystem::path(*v);
}

// One value of user-dirs.dirs: a double-quoted text that is either absolute or starts with "$HOME/";
// backslash escapes a character. nullopt for anything else.
std::optional<std::filesystem::path> userDirValue(std::string_view v,
                                                  const std::optional<std::filesystem::path>& home) {
  if (v.size() < 2 || v.front() != '"')
    return std::nullopt;
  std::string text;
  bool closed = false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    // The escaped character is taken as it is, so \" does not end the text. A backslash at the
    // very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < v.size()) {
      text += v[++i];
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      text += c;
    }
  }
  if (!closed)
    return std::nullopt;
  if (text == "$HOME" || text.starts_with("$HOME/")) {
    if (!home)
      return std::nullopt;
    std::string rest = text.substr(5);
    // Appending an absolute path would replace the home folder, so leading slashes go:
    // "$HOME//Videos" leaves "//Videos", then "Videos", then home/Videos.
    while (!rest.empty() && rest.front() == '/')
      rest.erase(0, 1);
    return rest.empty() ? *home : *home / rest;
  }
  if (text.starts_with("/"))
    return std::filesystem::path(text);
  return std::nullopt;
}

} // namespace

Environment processEnvironment() {
  Environment env;
  env.variable = [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in NUL, which getenv requires, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v)
      return std::nullopt;
    return std::string(v);
  };
  env.hostName = []() -> std::optional<std::string> {
    char buf[256] = {};
    // The last byte is held back and stays zero, so a name that fills the buffer is still
    // terminated.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
      return std::nullopt;
    return std::string(buf);
  };
  return env;
}

std::optional<std::filesystem::path> homeFolder(const Environment& env) {
  return absoluteVariable(env, "HOME");
}

std::optional<std::filesystem::path> configFolder(const Environment& env) {
  if (auto p = absoluteVariable(env, "XDG_CONFIG_HOME"))
    return p;
  if (auto home = homeFolder(env))
    return *home / ".config";
  return std::nullopt;
}

namespace {

std::optional<std::filesystem::path> desktopVideosFolder(const Environment& env) {
  auto config = configFolder(env);
  if (!config)
    return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in)
    return std::nullopt;
  auto home = homeFolder(env);
  // Assignments that userDirValue rejects leave an earlier valid one in place.
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t'))
      l.remove_prefix(1);
    constexpr std::string_view KEY = "XDG_VIDEOS_DIR=";
    if (!l.starts_with(KEY))
      continue;
    // The file is a shell fragment: a later assignment wins.
    if (auto p = userDirValue(l.substr(KEY.size()), home))
      found = p;
  }
  return found;
}

} // namespace

std::optional<std::filesystem::path> videosFolder(const Environment& env) {
  if (auto named = desktopVideosFolder(env))
    return named;
  auto home = homeFolder(env);
  if (!home)
    return std::nullopt;
  // The folder xdg-user-dirs would have made; a failure to create it is reported by whoever writes there.
  std::filesystem::path videos = *home / "Videos";
  std::error_code ec;
  // Creates only the last level, so a missing home folder is not made. An existing folder is no
  // error.
  std::filesystem::create_directory(videos, ec);
  return videos;
}

std::optional<std::filesystem::path> localAppDataFolder(const Environment& env) {
  // Taken even when relative, unlike the XDG variable after it, which must be absolute.
  if (auto v = env.variable("LOCALAPPDATA"); v && !v->empty())
    return std::filesystem::path(*v);
  if (auto p = absoluteVariable(env, "XDG_DATA_HOME"))
    return p;
  if (auto home = homeFolder(env))
    return *home / ".local" / "share";
  return std::nullopt;
}

} // namespace vp::platform
