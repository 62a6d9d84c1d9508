#pragma once
// Replacing a file's whole content so that readers see either the old or the new content, never a part.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vp::platform {

// Creates the file's folder with its missing parents and replaces the file with bytes. Returns the
// operating system's error text on failure, in which case the old file is untouched.
std::optional<std::string> replaceFile(const std::filesystem::path& file, std::string_view bytes);

// Removes the private files that replaceFile calls for `file` left behind when the process died during a
// write. Ones younger than a minute are left alone: another running copy may be writing them.
void removeStaleTemporaries(const std::filesystem::path& file);

} // namespace vp::platform
