// The Linux camera installer (installer/instalar-camera.sh) copies the shared object to the same relative
// place under ProgramData as on Windows and writes a marker file named after the registry key that
// registration creates there.
#include "platform/camera_install.h"

#include <system_error>

namespace vp::platform {
namespace {

constexpr const char* DEFAULT_PROGRAM_DATA = "/opt";
constexpr const char* LIBRARY_NAME = "libvelko-camera.so";
constexpr const char* CAMERA_CLSID = "{CCA5965A-2F43-4865-BC87-6FBD2DDF4BBF}";

std::filesystem::path cameraFolder(const Environment& env) {
  return programDataFolder(env) / "Velko" / "camera";
}

} // namespace

std::filesystem::path programDataFolder(const Environment& env) {
  auto value = env.variable ? env.variable("ProgramData") : std::nullopt;
  return value && !value->empty() ? std::filesystem::path(*value)
                                  : std::filesystem::path(DEFAULT_PROGRAM_DATA);
}

std::filesystem::path cameraLibraryFile(const Environment& env) {
  return cameraFolder(env) / "x64" / LIBRARY_NAME;
}

bool cameraRegistered(const Environment& env) {
  std::error_code ec;
  return std::filesystem::is_regular_file(cameraFolder(env) / "CLSID" / CAMERA_CLSID / "InprocServer32", ec);
}

std::string cameraInstallerName() {
  return "instalar-camera.sh";
}

ProcessSpec cameraInstallerCommand(const std::filesystem::path& script, const Environment& env) {
  std::error_code ec;
  auto full = std::filesystem::absolute(script, ec);
  return {.program = (ec ? script : full).string(),
          .environment = {{"ProgramData", programDataFolder(env).string()}}};
}

} // namespace vp::platform
