#pragma once
// The browser profile of the window: "navegador" in the app data folder. When another running copy of the
// program holds it, a browser started on it would hand its window over to that copy; this copy then uses a
// profile of its own for the run, removed at exit. That one is made with a random name, owned by the user and
// closed to everyone else, so that no other user can prepare it or look into it.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vp {

class ProfileFolder {
public:
  // The prefix of the run's own profile folder in the system's temporary folder.
  static constexpr const char* TEMPORARY_PREFIX = "vandrel-pradnel-navegador-";

  // The error text when the normal profile is in use and no folder of the run's own can be made.
  static std::variant<ProfileFolder, std::string> choose(const std::filesystem::path& appData);
  ProfileFolder(ProfileFolder&& other) noexcept;
  ProfileFolder& operator=(ProfileFolder&&) = delete;
  ProfileFolder(const ProfileFolder&) = delete;
  ~ProfileFolder();

  const std::filesystem::path& path() const { return path_; }
  bool temporary() const { return temporary_; }

private:
  ProfileFolder(std::filesystem::path path, bool temporary) : path_(std::move(path)), temporary_(temporary) {}
  std::filesystem::path path_;
  bool temporary_ = false;
};

} // namespace vp
