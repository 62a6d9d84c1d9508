#pragma once
// The settings store: one JSON document in memory and in "settings.json" of the app data folder. The two
// secrets (stream.key, portal.token) are plain text in memory and in answers, and only ever written to the
// file sealed by the user's secret protection, as keyEnc / tokenEnc in standard Base64.
#include "command.h"
#include "json.h"
#include "module.h"
#include "platform/environment.h"
#include "platform/folder_picker.h"
#include "platform/secrets.h"
#include "services.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vp {

// Bounds of the settings document: objects and arrays nested at most this deep (the document itself is
// level 1), and its file at most this many bytes. A patch that would break them is refused whole.
inline constexpr std::size_t SETTINGS_MAX_DEPTH = 32;
inline constexpr std::size_t SETTINGS_MAX_BYTES = 1'000'000;
inline constexpr std::string_view SETTINGS_TOO_DEEP = "configurações aninhadas demais: o máximo é 32 níveis";
static_assert(SETTINGS_MAX_DEPTH == 32, "the refusal names the bound");

// True when objects and arrays nest more than `levels` deep in value; looks without recursing, so that
// any value can be asked about.
bool nestsDeeperThan(const Json& value, std::size_t levels);

// The built-in settings: every member with a default, before the file is read.
Json defaultSettings(const platform::Environment& env);

// Merges patch into target: objects merge member by member, anything else (arrays, numbers, texts,
// booleans, null) replaces; null sets a member to null and never deletes it.
void mergeSettings(Json& target, const Json& patch);

class SettingsStore : public SettingsReader {
public:
  // Loads the file over the defaults and opens its sealed secrets. A file that is missing, unreadable,
  // not JSON or not a JSON object leaves the defaults in place, silently.
  static std::shared_ptr<SettingsStore> load(std::filesystem::path file, Json defaults,
                                             std::shared_ptr<platform::Secrets> secrets);

  // A copy of the whole document.
  Json get() const;

  // Merges patch, rewrites the whole file (even when nothing changed) and returns the whole new
  // document, or the operating system's text when the file could not be written (the merged values
  // stay in memory). A patch that is not an object changes nothing: the document is saved and returned
  // as it is, so that a stray value can never replace the user's settings. A patch that would nest the
  // document too deep or make its file too large is refused with its text and changes nothing.
  std::variant<Json, std::string> set(const Json& patch);

  Json read(std::initializer_list<std::string_view> path) const override;

  const std::filesystem::path& file() const { return file_; }

private:
  SettingsStore(std::filesystem::path file, Json document, std::shared_ptr<platform::Secrets> secrets)
      : file_(std::move(file)), document_(std::move(document)), secrets_(std::move(secrets)) {}

  std::filesystem::path file_;
  mutable std::mutex lock_;
  Json document_;
  std::shared_ptr<platform::Secrets> secrets_;
};

// settings_get, settings_set and settings_pick_folder.
std::vector<Command> settingsCommands(std::shared_ptr<SettingsStore> store,
                                      std::shared_ptr<platform::FolderPicker> picker);
// The settings module: the store and its commands; nothing to stop.
Module settingsModule(std::shared_ptr<SettingsStore> store, std::shared_ptr<platform::FolderPicker> picker);

} // namespace vp
