/*
 * Chooses where the browser profile lives and ties the removal of a temporary folder to the
 * lifetime of the object that names it.
 */
#include "shell/profile_folder.h"

#include "platform/machine.h"

#include <utility>

namespace vp {

std::variant<ProfileFolder, std::string> ProfileFolder::choose(const std::filesystem::path& appData) {
  auto normal = appData / "navegador";
  if (!platform::browserProfileInUse(normal))
    return ProfileFolder(normal, false);
  auto made = platform::makePrivateTemporaryFolder(TEMPORARY_PREFIX);
  if (auto* error = std::get_if<std::string>(&made))
    return "não deu para criar um perfil do navegador para esta execução: " + *error;
  return ProfileFolder(std::get<std::filesystem::path>(made), true);
}

// Clearing the source's flag leaves one owner of the removal. choose moves its result into the
// variant, and the moved-from object's destructor must not delete anything.
ProfileFolder::ProfileFolder(ProfileFolder&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {}

ProfileFolder::~ProfileFolder() {
  if (temporary_) {
    // With an error code, a file that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

} // namespace vp
