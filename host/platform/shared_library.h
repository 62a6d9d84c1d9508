#pragma once
// Libraries loaded at run time by path (the camera library): loading, looking up exported functions and
// unloading when the owner lets go.
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace vp::platform {

class SharedLibrary {
public:
  virtual ~SharedLibrary() = default; // unloads the library
  // The address of an exported function, or null when the library does not export it.
  virtual void* symbol(const char* name) const = 0;
};

// The loaded library, or the system loader's description of why it could not be loaded.
std::variant<std::unique_ptr<SharedLibrary>, std::string>
loadSharedLibrary(const std::filesystem::path& file);

} // namespace vp::platform
