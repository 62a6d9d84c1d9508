#include "app_data.h"

#include "text.h"

#include <fstream>
#include <system_error>

namespace vp {

namespace {

// The name becomes one folder of the path: it must be text and must not climb or split the path.
bool usableFolderName(const std::optional<std::string>& name) {
  return name && !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos &&
         name->find('\0') == std::string::npos && toValidUtf8(*name) == *name;
}

bool writeProbe(const std::filesystem::path& folder) {
  std::filesystem::path probe = folder / ".teste-escrita";
  bool ok;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "ok";
    out.flush();
    ok = out.good();
    out.close();
    ok = ok && !out.fail();
  }
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return ok;
}

} // namespace

bool installedCopy(const std::filesystem::path& exeDir) {
  std::error_code ec;
  return !exeDir.empty() && std::filesystem::exists(exeDir / "uninstall", ec);
}

std::string machineFolderName(const platform::Environment& env) {
  if (auto name = env.variable("COMPUTERNAME"); usableFolderName(name))
    return *name;
  if (env.hostName) {
    if (auto name = env.hostName(); usableFolderName(name))
      return *name;
  }
  return "este-pc";
}

std::filesystem::path resolveAppDataFolder(const std::filesystem::path& exeDir,
                                           const platform::Environment& env) {
  std::string machine = machineFolderName(env);
  std::error_code ec;
  if (!installedCopy(exeDir) && !exeDir.empty()) {
    std::filesystem::path portable = exeDir / "dados" / machine;
    std::filesystem::create_directories(portable, ec);
    if (!ec && std::filesystem::is_directory(portable, ec) && writeProbe(portable))
      return portable;
  }
  // Without any per-user folder the data goes under the working folder, as a missing LOCALAPPDATA would.
  std::filesystem::path root = platform::localAppDataFolder(env).value_or(std::filesystem::path("."));
  std::filesystem::path perUser = root / "Vandrel Pradnel" / machine;
  std::filesystem::create_directories(perUser, ec);
  return perUser;
}

} // namespace vp
