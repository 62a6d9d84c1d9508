#include "platform/shared_library.h"

#include <dlfcn.h>

namespace vp::platform {
namespace {

class PosixLibrary final : public SharedLibrary {
public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  PosixLibrary(const PosixLibrary&) = delete;
  PosixLibrary& operator=(const PosixLibrary&) = delete;
  ~PosixLibrary() override { ::dlclose(handle_); }

  void* symbol(const char* name) const override { return ::dlsym(handle_, name); }

private:
  void* handle_;
};

} // namespace

std::variant<std::unique_ptr<SharedLibrary>, std::string>
loadSharedLibrary(const std::filesystem::path& file) {
  // Bound now, so that a library with a missing dependency fails here rather than at its first call; kept
  // local, so that its names never stand in for the host's.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    return std::string(error ? error : "a biblioteca não pôde ser carregada");
  }
  return std::unique_ptr<SharedLibrary>(std::make_unique<PosixLibrary>(handle));
}

} // namespace vp::platform
