/*
 * Gives the settings tests folders, environments and failures that leave the machine as it was.
 * TempDir and FileSizeLimit work by scope: the constructor makes the change and the destructor
 * undoes it. The environment is built from a plain map, so tests do not depend on real variables.
 */
#include "support.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vp::test {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs a writable string, which then holds the real
  // path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vp-settings-XXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Owner rights are added first, since a folder without them could not be emptied. Errors go to
  // `ec` because a destructor must not throw.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

platform::Environment fakeEnvironment(std::map<std::string, std::string> variables,
                                      std::optional<std::string> hostName) {
  platform::Environment env;
  // Captured by value: the environment outlives this call's arguments.
  env.variable = [variables](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end())
      return std::nullopt;
    return it->second;
  };
  env.hostName = [hostName] { return hostName; };
  return env;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  getrlimit(RLIMIT_FSIZE, &old_);
  // Ignored before the limit drops: by default this signal ends the process, while now the write
  // fails with EFBIG.
  oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim = old_;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  lim.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &old_);
  std::signal(SIGXFSZ, oldHandler_);
}

} // namespace vp::test
